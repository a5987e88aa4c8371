// Resolves the image names and registry credentials of a job's containers before the task is
// handed to its driver: texts are expanded from the task's environment (expand.h), AWS keys are
// exchanged for ECR registry credentials, and plain credentials get their registry address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/errors.h"
#include "job/ecr/ecr.h"
#include "job/envvars/expand.h"
#include "job/job.h"

namespace quillbay::job::envvars {

// The registry key of Docker Hub credentials.
inline constexpr std::string_view kDockerHubRegistry = "https://index.docker.io/v1/";

// Rewrites containers in place, in order: the image is expanded; with AWSAuth, its fields are
// expanded and Auth is replaced by ECR credentials for the image's region; otherwise an Auth
// gets its fields expanded and ServerAddress set by RegistryFor. A text that cannot be
// expanded becomes "". On an ECR failure returns "error authenticating with ecr: %w" at once
// (earlier containers keep their changes). Errors never contain credentials.
Error Expand(const Context& ctx, ecr::Authenticator& authenticator,
             std::vector<ContainerConfig>& containers, const Environment& env);

// The registry an image's credentials are for: server_address when set; otherwise the host
// (or host:port) that starts the image name, or Docker Hub when the name starts with none.
std::string RegistryFor(std::string_view image, std::string_view server_address);

}  // namespace quillbay::job::envvars
