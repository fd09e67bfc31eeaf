// Saving a document so that a reader never sees a half-written file.
#ifndef VZ_XML_ATOMIC_SAVE_H_
#define VZ_XML_ATOMIC_SAVE_H_

#include <string>

#include "xml/xml_document.h"
#include "xml/xml_env.h"

namespace vz {

// Writes the indented print of `document` (TiXmlPrinter's defaults: four
// spaces per level, "\n" after each line, never a byte-order mark) to the
// file `name`: the text goes to "<name>.pending" and is synced to stable
// storage, a stale "<name>.bak" is deleted, the target is renamed to
// "<name>.bak", the pending file to `name`, the directory is synced and the
// backup deleted. Wherever the process or the power stops, `name` or
// "<name>.bak" holds the previous content (if any) or the new one in full,
// which LoadFileWithBackup picks up.
//
// True when the new content is in place under `name`; the document's error
// state is then left as it was. False on the first failure, whose message
// becomes document.ErrorDesc() with ErrorId() kXmlErrorSaveFailed (2),
// Error() unchanged; the pending file is removed and the previous content
// stays under `name`. <errno> stands for the number and the system's text,
// "28 (No space left on device)":
//   "create error <errno>"          the pending file cannot be created, or
//                                   is not a regular file: it is opened
//                                   without blocking and without following
//                                   a symbolic link (ELOOP); a FIFO without
//                                   a reader gives ENXIO, a directory
//                                   EISDIR, anything else EINVAL
//   "write error <errno>"           a write fails
//   "sync error <errno>"            the pending file cannot be synced
//   "close error <errno>"           closing the pending file fails
//   "only wrote <N> of <M> bytes"   the writes stopped short
//   "xml file swap failed: <why>"   the stale backup cannot be deleted, a
//                                   rename fails ("cannot rename <a> to
//                                   <b>: <text>"), or the target is there
//                                   but not a regular file ("<name> is not
//                                   a regular file"; it is left as it is)
// Logged at VZ_LEVEL_WARNING: a failure as "<name>: <message>"; after it,
// a pending file that cannot be removed and a previous target that cannot
// be moved back ("<name>: cannot ...: <text>"); after a success, a
// directory that cannot be synced ("<name>: directory sync error <errno>")
// and a backup that cannot be deleted (the result stays true). A failure
// is also noted, with its message, in env.saveFailures when there is one. The
// document's nodes and name are not changed. Not for concurrent use on one
// name.
bool SaveFileAtomic(XmlDocument& document, const std::string& name,
                    const XmlEnv& env = XmlEnv());

}  // namespace vz

#endif  // VZ_XML_ATOMIC_SAVE_H_
