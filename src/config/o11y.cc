/*
 * Declares the logging settings (level, format and output file) on a binder, each with an
 * environment suffix and a default. For level and format, it also gives the allowed values, which
 * the parser enforces after all sources apply.
 */
#include "config/o11y.h"

namespace quillbay::config {

void O11y::Bind(Binder& b) {
  b.Flag(&level, {.field = "Level",
                  .name = "level",
                  .help = "Set the logging level",
                  .env = "LEVEL",
                  .default_value = "info",
                  .enum_values = {"debug", "info", "warn", "error"},
                  .yaml = "level"});
  b.Flag(&format, {.field = "Format",
                   .name = "format",
                   .help = "Format used for stderr and file logging",
                   .env = "FORMAT",
                   .default_value = "color",
                   .enum_values = {"text", "color", "json", "none"},
                   .yaml = "format"});
  // As a path setting, this value is expanded when applied, but ExpandPath leaves the default "-"
  // unchanged.
  b.Flag(&file, {.field = "File",
                 .name = "file",
                 .env = "FILE",
                 .default_value = "-",
                 .path = true,
                 .yaml = "file"});
}

}  // namespace quillbay::config
