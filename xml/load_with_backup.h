// Loading a document that an interrupted atomic save may have left behind.
#ifndef VZ_XML_LOAD_WITH_BACKUP_H_
#define VZ_XML_LOAD_WITH_BACKUP_H_

#include <string>

#include "xml/xml_document.h"
#include "xml/xml_env.h"

namespace vz {

// Loads the file `name` into `document` with its LoadFileWith (so the
// nesting limit applies), falling back to "<name>.bak", where SaveFileAtomic
// parks the previous content during its swap:
//   the target loads:                 used; the backup file is deleted;
//   it is not there, or was read whole and did not parse, and the backup
//   loads:                            the backup's content is used and the
//                                     backup file renamed to `name`;
//   it cannot be opened or read for another reason (EMFILE, ENOMEM, EIO,
//   EACCES: XmlDocument::fileError()):
//                                     false; the backup is not tried, since
//                                     the target may well be newer, and no
//                                     file is moved or deleted;
//   both fail:                        false; no file is moved or deleted.
// A load fails when the file cannot be opened, is empty, cannot be read whole
// or does not parse. "<name>.pending" is never read. The document's content
// is replaced as by LoadFile, its error cleared before each load, so after a
// fallback or a failure its error state is that of the last load made.
// Logged at VZ_LEVEL_WARNING: a fallback as "<name>: <why>; restored from
// <name>.bak", a failure as "<name>: <why>; <name>.bak: <why>" or "<name>:
// <why>; <name>.bak not tried, no file moved", and a file that cannot be
// deleted or renamed as "<name>: cannot <step>: <system's text>"; with
// kFailedSteps, only the last kind.
enum class LoadLines { kAll, kFailedSteps };
bool LoadFileWithBackup(XmlDocument& document, const std::string& name,
                        const XmlEnv& env = XmlEnv(),
                        LoadLines lines = LoadLines::kAll);

// Why the last load of `document` failed: its error text, the system's text
// when a system call failed it (": Too many open files"), and its line and
// column when it has them.
std::string WhyNotLoaded(const XmlDocument& document);

// The name a settings file that did not load is moved to.
inline std::string SetAsideFileName(const std::string& target) {
  return target + ".bad";
}

// What LoadSettingsFile found.
enum class SettingsLoad {
  kLoaded,    // the document holds the content of `name` or of its backup
  kAbsent,    // nothing loaded and there is no `name`
  kSetAside,  // `name` did not load and is now "<name>.bad"
  kKept,      // nothing loaded and `name` (or its backup) must stay as it is
};

// For a settings file that the caller rewrites after reading it: a file that
// was read whole and did not load is moved aside first, so that writing the
// defaults loses none of the operator's bytes; one that could not be read is
// kept, and must not be rewritten.
//
// LoadFileWithBackup without its lines on what it found (its failed steps
// are logged), where a document without any element (such as a lone
// DOCTYPE, whose internal subset the library reads as the end of the
// document) counts as not loaded, though its backup is then already gone.
// When nothing loaded:
//   the target or the backup could not be opened or read (for a reason
//   other than its absence): nothing is touched: kKept, logged as "<file>:
//   <why>; left in place and not rewritten, the defaults apply for this
//   start";
//   otherwise, when `name` is there: a regular file (or a link to one) is
//   renamed to "<name>.bad", replacing an older one: kSetAside, logged as
//   "<name>: <why>; moved to <name>.bad"; anything else, or a file that
//   cannot be moved, stays: kKept, logged as "<name>: <why>; left in place"
//   with ", not a regular file" or ", cannot move it to <name>.bad: error
//   <errno> (<text>)" (or ", stat error <errno> (<text>)" when it cannot be
//   examined).
// <why> is WhyNotLoaded of that file's load. A file too large to be read is
// refused unread for its content, and set aside like one that does not
// parse. Each outcome but kLoaded and kAbsent logs exactly one such line,
// at VZ_LEVEL_WARNING.
SettingsLoad LoadSettingsFile(XmlDocument& document, const std::string& name,
                              const XmlEnv& env = XmlEnv());

}  // namespace vz

#endif  // VZ_XML_LOAD_WITH_BACKUP_H_
