// vuzozor --check: what the core would make of the working folder's settings
// files and of the plugin files beside it, found out without starting a
// core, loading a plugin or writing a file. Each problem is one line,
// "<file>: <problem>".
#ifndef VZ_CHECK_CHECK_H_
#define VZ_CHECK_CHECK_H_

#include <string>
#include <vector>

namespace vz {

// The settings files in `folder` ("." for the working folder) that are
// there: product.xml, core.xml and the bridges' files. Lines name the file
// as it is named in the folder.
std::vector<std::string> CheckSettingsFiles(const std::string& folder);

// The plugin files in plugins/ and protected-plugins/ of `home` (the
// folder of the core's executable): the file permission rules of a core
// running as root (when this process runs as root, as the core's loader
// applies them), and whether each is a shared object of this core's word
// size and machine. Static only: no plugin code runs (vuzozor-inspect
// runs them, in children of its own). Lines name the file by its path.
std::vector<std::string> CheckPluginFiles(const std::string& home);

// vuzozor --check --print: the document in `path` as strict XML parsers
// take it: the core's bare "<?xml ?>" declaration given version="1.0",
// otherwise the same nodes in the same indented print as the core's own
// files. False, with `error` ("<path>: <why>"), when the file does not load
// (as the core would load it: size and nesting limits).
bool StandardPrint(const std::string& path, std::string& text,
                   std::string& error);

}  // namespace vz

#endif  // VZ_CHECK_CHECK_H_
