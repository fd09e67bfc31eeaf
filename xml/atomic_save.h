// Saving a document so that a reader never sees a half-written file.
#ifndef VZ_XML_ATOMIC_SAVE_H_
#define VZ_XML_ATOMIC_SAVE_H_

#include <string>

#include "xml/xml_document.h"
#include "xml/xml_env.h"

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
// stays under `name`:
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
//   "xml file swap failed"          the stale backup cannot be deleted, a
//                                   rename fails, or the target is there
//                                   but not a regular file (it is left
//                                   as it is)
// Logged at VZ_LEVEL_WARNING: a failure as "<name>: <message>", and a
// directory that cannot be synced after the swap as "<name>: directory sync
// error <errno>" (the result stays true). The document's nodes and name are
// not changed. Not for concurrent use on one name.
bool SaveFileAtomic(XmlDocument& document, const std::string& name,
                    const XmlEnv& env = XmlEnv());

// The library's ordinary save of `document` to `name` (created or truncated,
// the library's file print, its byte-order mark setting), except that the
// file is opened without blocking and written only when it is a regular file
// (or a symbolic link to one): a FIFO, a directory or a device named `name`
// is left as it is and never holds up the caller. True when the whole print
// was written and closed. Failures, logged at VZ_LEVEL_WARNING as
// "<name>: <message>":
//   "create error <errno>"   it cannot be opened or is not a regular file
//                            (ENXIO for a FIFO without a reader, EISDIR for
//                            a directory, EINVAL otherwise)
//   "write error <errno>"    the print or the close fails
// Not atomic: a reader may see the file half written.
bool SaveFileInPlace(const TiXmlDocument& document, const std::string& name,
                     const XmlEnv& env = XmlEnv());

#endif  // VZ_XML_ATOMIC_SAVE_H_
