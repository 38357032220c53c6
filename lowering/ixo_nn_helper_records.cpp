/*
 * Collects the targets and tensor records of a compiler's graph and moves a record's data to and
 * from raw files. The three collectors pass a lambda to for_each_target, which walks the nodes in
 * traverser order and stops at the first failure. They append to the caller's vectors without
 * clearing them, so a failed walk leaves what was gathered up to then. Dumping and loading both
 * take their length from raw_file_bytes, and the file holds data only, with no header, so the
 * record being loaded must already have the matching shape.
 */
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// The bytes the record's data holds by its shape; false when there is no
// data block to move, the shape is invalid or the bytes exceed `size`.
bool raw_file_bytes(const ixo_tensor* tensor, uint64_t& bytes) {
    if (tensor == nullptr || tensor->desc == nullptr || tensor->data == nullptr) {
        return false;
    }
    uint64_t count = 0;
    if (!ixo_tensor_element_count(*tensor, count)) {
        return false;
    }
    // Bounding the count by the size first keeps the product below small. With a size of 100, 50
    // elements of 4 bytes pass here but fail the last test, as 200 exceeds 100.
    if (count > tensor->desc->size) {
        return false;
    }
    // At most 2^32 elements of at most 15 bytes: the product fits.
    bytes = count * tensor->desc->elem_bytes;
    return bytes <= tensor->desc->size;
}

}  // namespace

// Any status from visit other than success ends the walk and is handed to the caller. A node
// without a target is an error as well, even one that the visitor would have skipped.
int ixo_nn_helper::for_each_target(zun_nn_compiler_internal& compiler,
                                   const std::function<int(const zun_nn_node&, zun_nn_target_ixo&)>& visit) {
    zun_nn_graph_traverser_base* traverser = compiler.get_graph_traverser();
    if (traverser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int count = traverser->count();
    for (int i = 0; i < count; ++i) {
        zun_nn_node* node = (*traverser)[i];
        zun_nn_target_ixo* target = node != nullptr ? compiler.get_target(node) : nullptr;
        if (target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(visit(*node, *target));
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_helper::get_ixo_targets(zun_nn_compiler_internal& compiler, std::vector<zun_nn_target_ixo*>& targets) {
    return for_each_target(compiler, [&targets](const zun_nn_node& node, zun_nn_target_ixo& target) {
        if (node.type() != OUTPUT_NODE) {
            targets.push_back(&target);
        }
        return static_cast<int>(ZUN_NN_SUCCESS);
    });
}

int ixo_nn_helper::get_ixo_tensors_io(zun_nn_compiler_internal& compiler, std::vector<ixo_tensor*>& inputs,
                                      std::vector<ixo_tensor*>& outputs) {
    return for_each_target(compiler, [&inputs, &outputs](const zun_nn_node& node, zun_nn_target_ixo& target) {
        int status = ZUN_NN_SUCCESS;
        // A graph input is held in the records its node produces, a graph output in those its node
        // takes in; other nodes add nothing.
        if (node.type() == INPUT_NODE) {
            status = target.get_ixo_tensors(inputs, IXO_TENSOR_KIND_OUTPUT);
        } else if (node.type() == OUTPUT_NODE) {
            status = target.get_ixo_tensors(outputs, IXO_TENSOR_KINDS_LAYER_INPUTS);
        }
        // Whatever code the target reported, the caller sees ZUN_NN_ERR_INVALID.
        return status == ZUN_NN_SUCCESS ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    });
}

int ixo_nn_helper::get_ixo_tensors(zun_nn_compiler_internal& compiler, std::vector<ixo_tensor*>& scratch,
                                   std::vector<ixo_tensor*>& persistent, std::vector<ixo_tensor*>& constant) {
    // Lives across the whole walk, so a record listed by several nodes is filed once, at the place
    // of the first node that lists it.
    std::unordered_set<const ixo_tensor*> filed;
    std::vector<ixo_tensor*> listed;
    return for_each_target(compiler, [&](const zun_nn_node&, zun_nn_target_ixo& target) {
        listed.clear();
        // Outputs first, then weights and temporaries: two statements, since
        // the operands of | may be evaluated in either order.
        int status = target.get_ixo_tensors(listed, IXO_TENSOR_KIND_OUTPUT);
        // Merging the codes by bits relies on ZUN_NN_SUCCESS being 0. After two different failures
        // the merged value tells only that something failed.
        status |= target.get_ixo_tensors(listed, IXO_TENSOR_KIND_WEIGHT | IXO_TENSOR_KIND_TEMP);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        for (ixo_tensor* record : listed) {
            if (record == nullptr || !filed.insert(record).second) {
                continue;
            }
            // The two flag tests are independent: a record with both the constant and the buffer
            // flag lands in constant and also in persistent or scratch, while one with neither
            // lands in no list.
            if ((record->flags & IXO_TENSOR_FLAG_CONSTANT) != 0) {
                constant.push_back(record);
            }
            if ((record->flags & IXO_TENSOR_FLAG_BUFFER) != 0) {
                const bool kept = (record->flags & IXO_TENSOR_FLAG_PERSISTENT) != 0;
                (kept ? persistent : scratch).push_back(record);
            }
        }
        // The lambda declares no return type, so this return must have the same type as the int
        // status above.
        return static_cast<int>(ZUN_NN_SUCCESS);
    });
}

int ixo_nn_helper::dump_ixo_tensor(const ixo_tensor* tensor, const std::string& path) {
    uint64_t bytes = 0;
    // Checked before the file is opened, since opening truncates: an invalid record leaves an
    // existing file untouched.
    if (!raw_file_bytes(tensor, bytes)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        return ZUN_NN_ERR_IO;
    }
    file.write(reinterpret_cast<const char*>(tensor->data), static_cast<std::streamsize>(bytes));
    // Closing flushes the buffered bytes, and a failure there sets the stream's fail state.
    // Testing before the close could miss a write that fails only at the flush, such as on a full
    // disk.
    file.close();
    return file.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
}

int ixo_nn_helper::load_ixo_tensor(ixo_tensor* tensor, const std::string& path) {
    uint64_t bytes = 0;
    if (!raw_file_bytes(tensor, bytes)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return ZUN_NN_ERR_IO;
    }
    file.read(reinterpret_cast<char*>(tensor->data), static_cast<std::streamsize>(bytes));
    // A file that is too short gives an error, but the bytes read so far have already overwritten
    // the start of the record's data. A longer file succeeds and its extra bytes are ignored.
    return static_cast<uint64_t>(file.gcount()) == bytes ? ZUN_NN_SUCCESS : ZUN_NN_ERR_IO;
}
