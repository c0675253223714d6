// Test plugin for the checker: Load written as a C++ function, without extern "C".
// It does not include the plugin header on purpose: the header declares the
// entry points with C linkage, which would give this definition C linkage too.
#include <stdint.h>

namespace {
// The first words of PluginDescriptor: size, version, id.
struct DescriptorStart {
    uint32_t size;
    uint32_t version;
    uint32_t id;
};
}  // namespace

__attribute__((visibility("default"))) int32_t Load(const void* request, void* reply) {
    (void)request;
    static_cast<DescriptorStart*>(reply)->id = 0x00C4A503u;
    return 0;
}
