#ifndef ZUN_NN_HOST_CONFIG_KEYS_H
#define ZUN_NN_HOST_CONFIG_KEYS_H

#include <cstdint>
#include <string>

// The configuration keys a host sets through the C API (BremAdaptor_Config_t)
// and the compile property each one sets. A compile refused for a property a
// host key sets names the key as the host spelt it, since that is what the
// host has to change; the line is logged at error level as
//
//   configuration <key> = <value> refused: <rule>
class zun_nn_host_config_keys {
public:
    // The compile property host key `key` sets, or -1 for a key the host
    // table does not have (such keys are ignored).
    static int32_t property_of(int32_t key);
    // The host's name of the key that sets `property` (for example
    // "BREM_ADAPTOR_CONFIG_LAYER_FUSION"); "compile property <n>" for a
    // property no host key sets.
    static std::string name_of(uint32_t property);
    // Logs the refusal line of a configuration.
    static void refuse(uint32_t property, uint32_t value, const std::string& rule);
};

#endif
