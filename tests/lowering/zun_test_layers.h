#ifndef ZUN_TEST_LAYERS_H
#define ZUN_TEST_LAYERS_H

// What the layer-building targets' tests compare: the bytes a target writes,
// its tensor lists, and the expected bytes of a layer's common header spelled
// out field by field.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "tests/common/zun_test_bytes.h"

// The 16-byte common header: op code, record size, flag word, execution
// index, variant, a zero byte.
inline zun_le zun_test_layer_header(uint32_t op_code, uint32_t size, uint8_t variant, int16_t index = 0,
                                    uint32_t flags = 0) {
    zun_le le;
    le.u32(op_code).u32(size).u32(flags).i16(index).u8(variant).u8(0);
    return le;
}

// What generate_code writes, and its status.
struct zun_test_code {
    int status = ZUN_NN_SUCCESS;
    std::string bytes;
};

inline zun_test_code zun_test_generate(zun_nn_target& target) {
    std::ostringstream stream;
    zun_test_code code;
    code.status = target.generate_code(stream);
    code.bytes = stream.str();
    return code;
}

// The records a target lists for the kinds, and the listing's status.
struct zun_test_listing {
    int status = ZUN_NN_SUCCESS;
    std::vector<ixo_tensor*> records;
};

inline zun_test_listing zun_test_list_records(const zun_nn_target_ixo& target, uint32_t kinds) {
    zun_test_listing listing;
    listing.status = target.get_ixo_tensors(listing.records, kinds);
    return listing;
}

// A per-tensor quantization of `type` with that scale and offset (signed,
// not symmetric unless said).
inline zun_nn_quant zun_test_quant(zun_nn_quant_type type, float scale, int offset, bool is_signed = true,
                                   bool symmetric = false) {
    return zun_nn_quant(type, scale, offset, is_signed, symmetric);
}

// An edit of a node's property record of class Record: `edit(record)`. The
// test fails, and nothing is edited, when the node holds another record.
using zun_test_node_edit = std::function<void(zun_nn_node&)>;

template <class Record, class Edit>
zun_test_node_edit zun_test_edit(Edit edit) {
    return [edit](zun_nn_node& node) {
        auto* record = dynamic_cast<Record*>(node.properties());
        ASSERT_NE(record, nullptr);
        edit(*record);
    };
}

#endif
