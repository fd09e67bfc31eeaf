// Loading a document that an interrupted atomic save may have left behind.
#ifndef VZ_XML_LOAD_WITH_BACKUP_H_
#define VZ_XML_LOAD_WITH_BACKUP_H_

#include <string>

#include "xml/xml_document.h"
#include "xml/xml_env.h"

// Loads the file `name` into `document` with its LoadFile (so the nesting
// limit applies), falling back to "<name>.bak", where SaveFileAtomic parks
// the previous content during its swap:
//   the target loads:                 used; the backup file is deleted;
//   it fails and the backup loads:    the backup's content is used and the
//                                     backup file renamed to `name`;
//   both fail:                        false; no file is moved or deleted.
// A load fails when the file cannot be opened, is empty, cannot be read whole
// or does not parse. "<name>.pending" is never read. The document's content
// is replaced as by LoadFile, its error cleared before each load, so after a
// fallback or a failure its error state is that of the backup's load.
// Logged at VZ_LEVEL_WARNING: a fallback as "<name>: <why>; restored from
// <name>.bak", a failure as "<name>: <why>; <name>.bak: <why>".
bool LoadFileWithBackup(XmlDocument& document, const std::string& name,
                        const XmlEnv& env = XmlEnv());

#endif  // VZ_XML_LOAD_WITH_BACKUP_H_
