/*
 * Forwards the process's trust set-up to common/tls, which installs the system and built-in roots.
 */
#include "cmd/rootcerts.h"

#include "common/tls/roots.h"

namespace quillbay::cmd {

Error UpdateDefaultTransport(const Context& ctx) { return tls::InstallSystemAndBuiltInRoots(ctx); }

}  // namespace quillbay::cmd
