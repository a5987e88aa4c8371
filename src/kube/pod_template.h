// The task pod config file: per resource class, the token and the template of the task's pod.
//
//   resourceClasses:
//     small:
//       token: "..."
//       metadata: {labels: {team: a}}     # the members of a core/v1 PodTemplateSpec
//       spec: {containers: [{resources: {limits: {memory: 1Gi}}}]}
//
// Only the first YAML document is read (JSON is YAML too). Decoding is strict: unknown members,
// values of the wrong JSON type and repeated keys are errors, worded as in schema.h.
#pragma once

#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/errors.h"
#include "common/secret.h"

namespace quillbay::k8s {

struct ResourceClass {
  secret::String token;
  // A V1PodTemplateSpec checked against the schema, normalised: "metadata.labels" is a map and
  // "spec.containers" holds at least one container (an empty object when the file had none).
  nlohmann::json pod_template;
};

struct TaskPodConfig {
  // By resource class name.
  std::map<std::string, ResourceClass> resource_classes;

  // Success when there is at least one resource class and every name is set.
  Error Validate() const;
};

// Reads the first YAML document of in. An empty document gives a config without resource
// classes. Errors: "error reading task pod config: <cause>" when in fails;
// "error parsing task pod config: error converting YAML to JSON: yaml: line N: <what>" for YAML
// that is malformed, repeats a key, or holds a value JSON cannot (.inf, .nan);
// "error parsing task pod config: error unmarshaling JSON: while decoding JSON: <json error>"
// when the content does not fit (the cause is a SchemaError whose Path() starts with
// resourceClasses["name"] for errors inside an entry).
Result<TaskPodConfig> ReadTaskPodConfig(std::istream& in);

// ReadTaskPodConfig on the file at path; "failed to open task pod config file: open <path>:
// <reason>" when it cannot be opened.
Result<TaskPodConfig> ReadTaskPodConfigFile(const std::string& path);

}  // namespace quillbay::k8s
