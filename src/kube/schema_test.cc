/*
 * Exercises ValidateStrict, HasSchemaType and ParseJsonStrict through table-driven gtest cases
 * that compare exact error messages and SchemaError paths. Each ValidateCase parses its JSON text,
 * validates it against a named schema type, and expects either success or a given message and
 * Path(). Each ParseCase runs ParseJsonStrict and, on success, compares the result with nlohmann's
 * ordinary parse. Separate tests cover unknown type names, keys that are not UTF-8, a ValuePlace
 * prefix, and a syntax error leaving the output untouched.
 */
#include "kube/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillbay::k8s {
namespace {

using nlohmann::json;

// The name also becomes the gtest parameter name through the suite's name generator, so it must be
// unique and usable as a test name.
struct ValidateCase {
  std::string name;
  std::string type;
  std::string value;  // JSON text
  std::string error;  // empty for success
  std::string path;   // SchemaError::Path() when error is set
};

// The quantity message holds no path or field name, so every quantity case shares this text and
// differs only in the expected path.
const char kQuantityError[] =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

// Makes gtest print only the case name for a failing parameter, not the struct's raw bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateStrictTest : public testing::TestWithParam<ValidateCase> {};

// On expected success, the unexpected error's message is streamed into the failure. On expected
// failure, the message is compared first; then the test stops if the error is not a SchemaError,
// because only that class has Path().
TEST_P(ValidateStrictTest, Checks) {
  const ValidateCase& c = GetParam();
  // json::parse throws on invalid text, so every case's value must be valid JSON; only
  // ParseJsonStrict cases may hold broken text.
  Error err = ValidateStrict(json::parse(c.value), c.type);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), c.error);
  const SchemaError* schema_err = As<SchemaError>(err);
  ASSERT_NE(schema_err, nullptr);
  EXPECT_EQ(schema_err->Path(), c.path);
}

// Cases trace each rule. FractionForInt32 fails with the number's text, because 1.5 is a float.
// Int32Overflow is one past INT32_MAX. Int64 fits int64 but not int32. ArrayElement puts [1] in
// the path but not in the Go field names. MapValue quotes the key in the path. RootNotObject uses
// the root wording with an empty path. DateTimeNeedsString reports type string, not v1.Time.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateStrictTest,
    testing::Values(
        ValidateCase{"Empty", "V1PodTemplateSpec", "{}"},
        ValidateCase{"EmptyContainer", "V1PodTemplateSpec", R"({"spec":{"containers":[{}]}})"},
        ValidateCase{"NullsLeaveFieldsUnset", "V1PodTemplateSpec",
                     R"({"metadata":null,"spec":{"containers":[null],"hostNetwork":null}})"},
        ValidateCase{"UnknownField", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"name":"a"},{"imagePullPolice":"Always"}]}})",
                     R"(json: unknown field "imagePullPolice")",
                     "spec.containers[1].imagePullPolice"},
        ValidateCase{"UnknownTopLevelField", "V1Pod", R"({"kind":"Pod","spek":{}})",
                     R"(json: unknown field "spek")", "spek"},
        ValidateCase{"FieldNamesAreCaseSensitive", "V1PodTemplateSpec", R"({"Spec":{}})",
                     R"(json: unknown field "Spec")", "Spec"},
        ValidateCase{"StringForInt32", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"ports":[{"containerPort":"80"}]}]}})",
                     "json: cannot unmarshal string into Go struct field "
                     "ContainerPort.spec.containers.ports.containerPort of type int32",
                     "spec.containers[0].ports[0].containerPort"},
        ValidateCase{"FractionForInt32", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"ports":[{"containerPort":1.5}]}]}})",
                     "json: cannot unmarshal number 1.5 into Go struct field "
                     "ContainerPort.spec.containers.ports.containerPort of type int32",
                     "spec.containers[0].ports[0].containerPort"},
        ValidateCase{"Int32Overflow", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"ports":[{"containerPort":2147483648}]}]}})",
                     "json: cannot unmarshal number 2147483648 into Go struct field "
                     "ContainerPort.spec.containers.ports.containerPort of type int32",
                     "spec.containers[0].ports[0].containerPort"},
        ValidateCase{"Int64", "V1PodTemplateSpec",
                     R"({"spec":{"terminationGracePeriodSeconds":9000000000}})"},
        ValidateCase{"QuotedInt64", "V1PodTemplateSpec",
                     R"({"spec":{"terminationGracePeriodSeconds":"30"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "PodSpec.spec.terminationGracePeriodSeconds of type int64",
                     "spec.terminationGracePeriodSeconds"},
        ValidateCase{"BoolForString", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"image":true}]}})",
                     "json: cannot unmarshal bool into Go struct field "
                     "Container.spec.containers.image of type string",
                     "spec.containers[0].image"},
        ValidateCase{"StringForBool", "V1PodTemplateSpec", R"({"spec":{"hostNetwork":"yes"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "PodSpec.spec.hostNetwork of type bool",
                     "spec.hostNetwork"},
        ValidateCase{"ObjectForStruct", "V1PodTemplateSpec", R"({"spec":[]})",
                     "json: cannot unmarshal array into Go struct field "
                     "PodTemplateSpec.spec of type v1.PodSpec",
                     "spec"},
        ValidateCase{"ObjectForArray", "V1PodTemplateSpec", R"({"spec":{"containers":{}}})",
                     "json: cannot unmarshal object into Go struct field "
                     "PodSpec.spec.containers of type []v1.Container",
                     "spec.containers"},
        ValidateCase{"ArrayElement", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"args":["a",1]}]}})",
                     "json: cannot unmarshal number into Go struct field "
                     "Container.spec.containers.args of type string",
                     "spec.containers[0].args[1]"},
        ValidateCase{"MapValue", "V1PodTemplateSpec", R"({"metadata":{"labels":{"app":1}}})",
                     "json: cannot unmarshal number into Go struct field "
                     "ObjectMeta.metadata.labels of type string",
                     R"(metadata.labels["app"])"},
        ValidateCase{"StringForMap", "V1PodTemplateSpec", R"({"metadata":{"labels":"app"}})",
                     "json: cannot unmarshal string into Go struct field "
                     "ObjectMeta.metadata.labels of type map[string]string",
                     "metadata.labels"},
        ValidateCase{"RootNotObject", "V1PodTemplateSpec", R"("pod")",
                     "json: cannot unmarshal string into Go value of type v1.PodTemplateSpec", ""},
        ValidateCase{"IntOrStringTakesBoth", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"livenessProbe":{"httpGet":{"port":8080}},
                         "readinessProbe":{"tcpSocket":{"port":"http"}}}]}})"},
        ValidateCase{"IntOrStringRejectsBool", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"livenessProbe":{"httpGet":{"port":true}}}]}})",
                     "json: cannot unmarshal bool into Go struct field "
                     "HTTPGetAction.spec.containers.livenessProbe.httpGet.port of type int32",
                     "spec.containers[0].livenessProbe.httpGet.port"},
        ValidateCase{"QuantityTakesStringOrNumber", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"resources":{"limits":{"cpu":"500m","gpu":2},
                         "requests":{"memory":"1Gi","cpu":0.5}}}]}})"},
        ValidateCase{"QuantityRejectsBool", "V1PodTemplateSpec",
                     R"({"spec":{"containers":[{"resources":{"limits":{"cpu":true}}}]}})",
                     kQuantityError, R"(spec.containers[0].resources.limits["cpu"])"},
        ValidateCase{"DateTimeNeedsString", "V1PodTemplateSpec",
                     R"({"metadata":{"creationTimestamp":1700000000}})",
                     "json: cannot unmarshal number into Go struct field "
                     "ObjectMeta.metadata.creationTimestamp of type string",
                     "metadata.creationTimestamp"},
        ValidateCase{"AnyTakesAnything", "V1Pod",
                     R"({"metadata":{"managedFields":[{"fieldsV1":{"f:spec":{}}}]}})"},
        ValidateCase{"SecretData", "V1Secret",
                     R"({"kind":"Secret","data":{"token":"aGk="},"stringData":{"a":"b"}})"},
        ValidateCase{"SecretDataNotString", "V1Secret", R"({"data":{"token":1}})",
                     "json: cannot unmarshal number into Go struct field "
                     "Secret.data of type []uint8",
                     R"(data["token"])"},
        ValidateCase{"NodeCapacity", "V1NodeList",
                     R"({"items":[{"status":{"capacity":{"cpu":"4","memory":"8Gi","pods":110},
                         "conditions":[{"type":"Ready","status":"True",
                         "lastHeartbeatTime":"2024-01-01T00:00:00Z"}]}}]})"},
        ValidateCase{"EventList", "CoreV1EventList",
                     R"({"items":[{"eventTime":"2024-01-01T00:00:00.000000Z","count":2,
                         "involvedObject":{"kind":"Pod","name":"p"}}]})"},
        ValidateCase{"EventCountNotString", "CoreV1EventList", R"({"items":[{"count":"2"}]})",
                     "json: cannot unmarshal string into Go struct field "
                     "Event.items.count of type int32",
                     "items[0].count"},
        ValidateCase{"Status", "V1Status",
                     R"({"kind":"Status","status":"Failure","code":404,"reason":"NotFound",
                         "details":{"name":"p","causes":[{"field":"spec"}]}})"},
        ValidateCase{"Service", "V1Service",
                     R"({"spec":{"ports":[{"port":22,"targetPort":"ssh"}],"clusterIP":"None"}})"}),
    [](const testing::TestParamInfo<ValidateCase>& p) { return p.param.name; });

// An unknown name fails even for an empty object, because the type lookup comes before any walk.
TEST(ValidateStrictTest, UnknownTypeIsAnError) {
  EXPECT_FALSE(HasSchemaType("V1Nothing"));
  EXPECT_TRUE(HasSchemaType("V1PodTemplateSpec"));
  EXPECT_TRUE(ValidateStrict(json::object(), "V1Nothing"));
}

// Bytes 0xff and 0xfe are not UTF-8, so quoting replaces each with U+FFFD, encoded as EF BF BD.
// Because metadata sorts before spec, the labels error is the one reported first.
TEST(ValidateStrictTest, NamesThatAreNotUtf8AreQuotedSafely) {
  json value = {{"metadata", {{"labels", {{"\xff", 1}}}}}, {"spec", {{"\xfe", 1}}}};
  Error err = ValidateStrict(value, "V1PodTemplateSpec");
  ASSERT_NE(As<SchemaError>(err), nullptr);
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.labels of type "
            "string");
  EXPECT_EQ(As<SchemaError>(err)->Path(), "metadata.labels[\"\xef\xbf\xbd\"]");
  // Validating spec alone as V1PodSpec reaches its unknown key, whose quoted name is replaced in
  // the same way.
  err = ValidateStrict(value["spec"], "V1PodSpec");
  EXPECT_EQ(err.Message(), "json: unknown field \"\xef\xbf\xbd\"");
}

// The place's Go field names and path are joined in front of the value's own. The struct named is
// still the innermost one, PodSpec, not the place's Entry.
TEST(ValidateStrictTest, PlaceJoinsTheDocumentsPath) {
  json value = json::parse(R"({"spec":{"hostNetwork":1}})");
  Error err =
      ValidateStrict(value, "V1PodTemplateSpec",
                     {.go_struct = "Entry", .go_fields = "classes", .path = "classes[\"a\"]"});
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal number into Go struct field PodSpec.classes.spec.hostNetwork "
            "of type bool");
  ASSERT_NE(As<SchemaError>(err), nullptr);
  EXPECT_EQ(As<SchemaError>(err)->Path(), "classes[\"a\"].spec.hostNetwork");
}

// One strict-parse case; path is compared only when error is set.
struct ParseCase {
  std::string name;
  std::string text;
  std::string error;  // empty for success
  std::string path;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseJsonStrictTest : public testing::TestWithParam<ParseCase> {};

// On success, the strict parse must equal nlohmann's ordinary parse of the same text, so the
// handler adds nothing to the result.
TEST_P(ParseJsonStrictTest, Parses) {
  const ParseCase& c = GetParam();
  json out;
  Error err = ParseJsonStrict(c.text, out);
  if (c.error.empty()) {
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, json::parse(c.text));
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), c.error);
  ASSERT_NE(As<SchemaError>(err), nullptr);
  EXPECT_EQ(As<SchemaError>(err)->Path(), c.path);
}

// SameKeyInSiblings shows that keys are tracked per object. NestedRepeat's path carries the array
// index [1]. RepeatAfterNestedArray checks that closing the inner array restores the path before
// the next element gets its index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJsonStrictTest,
    testing::Values(ParseCase{"Object", R"({"a":1,"b":[true,null,"x",1.5],"c":{"a":2}})"},
                    ParseCase{"SameKeyInSiblings", R"([{"name":"a"},{"name":"b"}])"},
                    ParseCase{"Scalar", "42"},
                    ParseCase{"TopLevelRepeat", R"({"name":"a","name":"b"})",
                              R"(json: duplicate field "name")", "name"},
                    ParseCase{"NestedRepeat",
                              R"({"spec":{"containers":[{},{"name":"a","image":"i","name":"b"}]}})",
                              R"(json: duplicate field "name")", "spec.containers[1].name"},
                    ParseCase{"RepeatAfterNestedArray", R"({"a":[[1],{"x":1,"x":2}]})",
                              R"(json: duplicate field "x")", "a[1].x"}),
    [](const testing::TestParamInfo<ParseCase>& p) { return p.param.name; });

// The text ends inside an object, so parsing fails with nlohmann's parse error. out keeps 7
// because the result is moved in only on success.
TEST(ParseJsonStrictTest, SyntaxErrorLeavesOutAlone) {
  json out = 7;
  Error err = ParseJsonStrict(R"({"a":)", out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("parse error"), std::string::npos) << err.Message();
  EXPECT_EQ(out, 7);
}

}  // namespace
}  // namespace quillbay::k8s
