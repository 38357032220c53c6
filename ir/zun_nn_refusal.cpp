#include "ir/zun_nn_refusal.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"

void zun_nn_refusal::log(const zun_nn_node& node, const std::string& rule) {
    log(node.name(), node.op_type(), rule);
}

int zun_nn_refusal::invalid(const zun_nn_node& node, const std::string& rule) {
    log(node, rule);
    return ZUN_NN_ERR_INVALID;
}

void zun_nn_refusal::log(const std::string& name, zun_nn_op_type op, const std::string& rule) {
    zun_nn_logging::error("node %s (%s) refused: %s", name.c_str(), op_name(op), rule.c_str());
}

const char* zun_nn_refusal::op_name(zun_nn_op_type op) {
    return op >= 0 && op < ZUN_OP_TYPE_TABLE_SIZE ? zun_op_type_table[op] : "INVALID";
}

const char* zun_nn_refusal::data_type_name(zun_nn_data_type type) {
    return type >= 0 && type < ZUN_DATA_TYPE_TABLE_SIZE ? zun_data_type_table[type] : "INVALID";
}

std::string zun_nn_refusal::shape_text(const std::vector<int32_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    return text + "]";
}
