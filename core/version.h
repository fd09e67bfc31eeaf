#ifndef VZ_CORE_VERSION_H_
#define VZ_CORE_VERSION_H_

// The built-in version; product.xml may replace the running core's copy.
constexpr const char kBuiltInVersion[] = "19.09.1.0";

#endif  // VZ_CORE_VERSION_H_
