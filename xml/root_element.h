// The name of the root element of every document the core writes or
// publishes: core.xml, plugins.xml and the documents sent to plugins.
#ifndef VZ_XML_ROOT_ELEMENT_H_
#define VZ_XML_ROOT_ELEMENT_H_

namespace vz {

constexpr char kRootElement[] = "kDVR";

}  // namespace vz

#endif  // VZ_XML_ROOT_ELEMENT_H_
