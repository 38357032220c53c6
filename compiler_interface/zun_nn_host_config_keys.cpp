/*
 * Translates between host configuration keys and compile properties through one table, read by
 * position to go from key to property and by search to go from property to name. Refusal lines
 * take their name from the same search.
 */
#include "compiler_interface/zun_nn_host_config_keys.h"

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"

namespace {

// A row's position is its key minus one, so inserting or moving a row changes what existing host
// keys set.
struct host_key {
    uint32_t property;
    const char* name;
};

// Host key 1 .. 7, in key order.
constexpr host_key kHostKeys[] = {
    {IXO_CONFIG_TARGET, "BREM_ADAPTOR_CONFIG_TARGET"},
    {IXO_CONFIG_VORN_VERSION, "BREM_ADAPTOR_CONFIG_VORN_VERSION"},
    {IXO_ENABLE_LAYER_FUSION, "BREM_ADAPTOR_CONFIG_LAYER_FUSION"},
    {IXO_CONFIG_ENABLE_BN_FOLD, "BREM_ADAPTOR_CONFIG_BN_FOLD"},
    {IXO_CONFIG_ENABLE_CHANNEL_ALIGN, "BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN"},
    {IXO_CONFIG_PAD_SPLIT, "BREM_ADAPTOR_CONFIG_PAD_SPLIT"},
    {IXO_CONFIG_EXCLUDE_IO, "BREM_ADAPTOR_CONFIG_EXCLUDE_IO"},
};
constexpr int32_t kHostKeyCount = sizeof(kHostKeys) / sizeof(kHostKeys[0]);

}  // namespace

int32_t zun_nn_host_config_keys::property_of(int32_t key) {
    // Key 3 reads row 2, the layer fusion property; keys 0 and 8 fall outside 1 .. 7 and give -1.
    return key >= 1 && key <= kHostKeyCount ? static_cast<int32_t>(kHostKeys[key - 1].property) : -1;
}

std::string zun_nn_host_config_keys::name_of(uint32_t property) {
    for (const host_key& key : kHostKeys) {
        if (key.property == property) {
            return key.name;
        }
    }
    return "compile property " + std::to_string(property);
}

void zun_nn_host_config_keys::refuse(uint32_t property, uint32_t value, const std::string& rule) {
    zun_nn_logging::error("configuration %s = %u refused: %s", name_of(property).c_str(), value, rule.c_str());
}
