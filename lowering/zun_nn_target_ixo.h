#ifndef ZUN_NN_TARGET_IXO_H
#define ZUN_NN_TARGET_IXO_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_tensor_shape.h"
#include "lowering/records/ixo_layer_record.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target.h"

class zun_nn_tensor;
class zun_nn_tensor_mapper;

// The accelerator lowering target: base of every per-operator target, and
// itself the target of the operators that produce no layer (the resize
// kinds). A target turns its node into one layer record and the tensor
// records the layer reads and writes, creating them through the operations
// below. The target stage hands every target its tensor mapper and its
// execution index right after construction.
//
// Ownership: records registered with the mapper belong to the mapper's owner
// (the target stage); a target owns its layer record and the records it made
// without registering them (its temporaries). Records returned by the
// create_* operations belong to the caller until registered or kept.
//
// Status codes: 0 success; 2 unsupported layout; 4 a region list of the wrong
// length; 5 a missing record, descriptor, tensor, mapper, data or mapping.
class zun_nn_target_ixo : public zun_nn_target {
public:
    zun_nn_target_ixo(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo() override;

    // ---- what subclasses override ----------------------------------------------

    // True.
    bool can_generate_code() const override;
    // Writes nothing; 0. (Targets with a layer write it with write_layer.)
    int generate_code(std::ostream& stream) override;
    // Appends the records of the kinds in the mask (IXO_TENSOR_KIND_*) to
    // `list`; the base has none: nothing appended, 0.
    virtual int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const;
    // The layer record; null while the target has none (always for the base).
    virtual ixo_op_layer_offline* get_ixo_layer() const;
    // Whether weights are interleaved: compile option IXO_CONFIG_TARGET is 2.
    virtual bool require_interleave() const;
    // Whether the node's first output tensor is persistent; false without one.
    virtual bool is_persistent() const;

    // ---- set up by the target stage ------------------------------------------

    void set_mapper(zun_nn_tensor_mapper* mapper) { mMapper = mapper; }
    void set_index(int index) { mIndex = index; }
    // The layer's execution index; -1 until set.
    int get_index() const { return mIndex; }

    // ---- records of IR tensors ----------------------------------------------------

    // The record the mapper holds for the tensor; null without mapper or
    // record.
    ixo_tensor* map_tensor(const zun_nn_tensor* tensor) const;
    // The record flag word for the tensor: IXO_TENSOR_FLAG_CONSTANT for a
    // tensor with the constant flag, else BUFFER (| PERSISTENT for a
    // persistent tensor); in both cases | INTERLEAVED, TILED, SLICED for the
    // weight-format flags.
    uint32_t get_ixo_tensor_flag(const zun_nn_tensor& tensor) const;
    // A new record describing the tensor, with `flags` as its flag word; the
    // quantization is copied from `quant_template` when given, else
    // translated. A constant gets a copy of its data. Null (nothing left
    // behind, a line logged where said) for a data type without code, an
    // invalid quantization, a shape of another length than the layout's
    // order (logged), a layout the accelerator cannot express, a region
    // configuration that fails (logged), or a constant without data.
    ixo_tensor* create_ixo_tensor(const zun_nn_tensor* tensor, uint32_t flags,
                                  const ixo_tensor* quant_template) const;
    // A new record for no IR tensor: the dims, the type code, its element
    // bytes (creation column of zun_nn_ixo_translation), size = element bytes
    // x element count, the alignment's low 16 bits, neutral quantization
    // (mantissa 1), offset 0, the given dims form and flags, and a zero-filled
    // data block of `size` bytes when flag bit 0 is set. Null for more than
    // five dims, a negative dim or a byte size beyond 32 bits.
    ixo_tensor* create_ixo_tensor_empty(uint32_t flags, uint32_t data_type, const std::vector<int>& dims,
                                        int alignment, uint32_t dims_form) const;
    // create_ixo_tensor_empty with the source's data type, its first `rank`
    // dims, alignment 8 and its dims form; null for a null source.
    ixo_tensor* create_ixo_tensor_empty_like(const ixo_tensor* source, uint32_t flags) const;
    // The mapper's record for the tensor; one is created (with the tensor's
    // flag word) and registered when the mapper has none. Null, logged, when
    // there is no mapper or the record cannot be made or registered.
    ixo_tensor* create_hw_tensor(const zun_nn_tensor* tensor);
    // Makes `record` the tensor's record and frees the record it replaces.
    // 0 without change when the mapper already holds `record`; 5 without
    // mapper or when the mapper holds no record for the tensor; otherwise the
    // mapper's replace status (the old record is freed only when it is 0).
    // Every slot of this target that held the old record holds `record`
    // before the old one is freed (replace_record). The replaced record must
    // not be registered for another tensor id nor held by another target.
    int replace_tensor(const zun_nn_tensor* tensor, ixo_tensor* record);
    // Makes every slot of the target that holds `old` hold `record`. The base
    // keeps no slot; targets that keep records override it.
    virtual void replace_record(const ixo_tensor* old, ixo_tensor* record);
    // The region fields of a record for a tensor that is a region of a larger
    // (root) tensor, in 8-byte units for the strides. All four are 0 for a
    // region that covers its whole root. Otherwise the root must be a rank-4
    // tensor stored in order (0, 3, 2, 1), channel-blocked when it has more
    // than 4 channels (else 2). 5 (logged where said) without root, for a
    // region outside the root, an alignment or a channel count of 0, or
    // sizes and offsets that are not 8-byte aligned; 4 for a region list of
    // another length than the root's rank; the region walk's status (logged)
    // when it fails. The outputs are 0 after any failure.
    int compute_roi_config(const zun_nn_tensor& tensor, uint32_t& slice_stride, uint32_t& row_stride,
                           uint32_t& roi_offset, uint32_t& roi_pad) const;

    // ---- editing records --------------------------------------------------------

    // Copies `length` bytes into the record's data block. 5 for a record
    // without descriptor or data block, a length other than element bytes x
    // element count or above `size`, or no source bytes.
    int populate_ixo_tensor_data(ixo_tensor* record, const void* source, uint32_t length) const;
    // Stores the dims form; 5 for a null record.
    int set_ixo_tensor_dims_form(ixo_tensor* record, uint32_t dims_form) const;
    // Stores the code's low 8 bits and its element bytes (creation column);
    // `size` stays. 5 without descriptor.
    int set_ixo_tensor_dt(ixo_tensor* record, uint32_t data_type) const;
    // The flag word becomes `flags` (replace) or the old word | `flags`; 5
    // for a null record.
    int set_ixo_tensor_flags(ixo_tensor* record, uint32_t flags, bool replace) const;
    // Clears the five dims, then stores the shape and its length as rank;
    // `size` stays. 5 without descriptor or for more than five dims.
    int set_ixo_tensor_shape(ixo_tensor* record, const std::vector<int>& shape) const;
    // Stores the shift's low 8 bits, the mantissa and the zero's low 16 bits;
    // 5 without descriptor.
    int set_ixo_tensor_quant(ixo_tensor* record, int shift, int mantissa, int zero) const;

    // Whether the other target's node is among this target's node's
    // consumers.
    bool is_parent(const zun_nn_target& other) const;

    // ---- refusals ---------------------------------------------------------------

    // Records the rule of the model format the node breaks, for the line the
    // target stage logs when it refuses the node; returns 2.
    int refuse(const std::string& rule);
    // The rule recorded by refuse(); empty when the target gave none.
    const std::string& refusal_rule() const { return mRefusalRule; }

protected:
    int do_process() override;

    zun_nn_tensor_mapper* mapper() const { return mMapper; }

    // replace_record for a target's own slots.
    static void repoint(const ixo_tensor* old, ixo_tensor* record, std::initializer_list<ixo_tensor**> slots);

    // The node's tensor on input (output) port `index`; null without one.
    zun_nn_tensor* input_tensor(int index) const;
    zun_nn_tensor* output_tensor(int index) const;

    // ---- for subclasses: shared steps of the per-operator targets -------------

    // A new record for `tensor` with the tensor's own flag word (and the
    // quantization of `quant_template` when one is given), registered with the
    // mapper; `record` receives it. When it cannot be made `record` is null,
    // nothing is registered and the result is 0: callers decide what a
    // missing record means. A record the mapper refuses stays listed in
    // `record` but belongs to the target (freed with it), and the refusal's
    // status is returned.
    int add_new_record(const zun_nn_tensor* tensor, const ixo_tensor* quant_template, ixo_tensor*& record);
    // add_new_record with `flags` as the record's flag word in place of the
    // tensor's own.
    int add_new_record(const zun_nn_tensor* tensor, uint32_t flags, ixo_tensor*& record);
    // Registers `record` with the mapper under `tensor`: the mapper's status
    // (5 without mapper). A refused record belongs to the target from then on
    // (freed with it); a null record is not registered (0).
    int register_record(const zun_nn_tensor* tensor, ixo_tensor* record);
    // The private work buffer of a training-aware layer, shaped as `shape`,
    // of `typed`'s accelerator data type (FLOAT32 when it has none): flags
    // BUFFER | TEMPORARY, alignment 8, the plain dims form, no data. Owned by
    // the caller; null when it cannot be made.
    ixo_tensor* create_training_buffer(const zun_nn_tensor& typed, const zun_nn_tensor_shape& shape) const;
    // Appends `record` when `kinds` asks for `kind`: 5, nothing appended, for
    // a null record then; otherwise 0.
    static int append_record(std::vector<ixo_tensor*>& list, uint32_t kinds, uint32_t kind, ixo_tensor* record);
    // append_record for each of `records` in order, stopping with 5 at the
    // first null one.
    static int append_records(std::vector<ixo_tensor*>& list, uint32_t kinds, uint32_t kind,
                              const std::vector<ixo_tensor*>& records);
    // The records of the node's input ports, records[i] standing for port i,
    // listed by what they hold: with kind 1 every buffer record (flag bit 2),
    // with kind 4 every constant record (flag bit 0) as the mapper holds it
    // for that port's tensor. 5 at the first null entry.
    int append_operand_records(std::vector<ixo_tensor*>& list, uint32_t kinds,
                               const std::vector<ixo_tensor*>& records) const;

    // ---- for subclasses: the compile options every target reads ---------------

    // IXO_TARGET_MODEL_TYPE: 1 fixed-point, 0 float, 2 mixed.
    uint32_t model_type() const;
    // IXO_CONFIG_VORN_VERSION, with 0 read as 4.
    int accelerator_version() const;
    // IXO_CONFIG_TRAINING_AWARE is 1.
    bool training_aware() const;

    // ---- for subclasses: the layer record and temporaries ----------------------
    //
    // A layer record type is a standard-layout struct whose first member is
    // `ixo_op_layer_offline header`, followed by the layer's body.

    // Makes a zero-filled layer record of type Layer (of at least `bytes`
    // bytes, for a layer whose body grows past the struct), replacing (and
    // freeing) any earlier one; the target owns it and get_ixo_layer returns
    // its header. Null, and no layer left, when memory runs out.
    template <class Layer>
    Layer* create_layer(size_t bytes = 0) {
        return mLayer.create<Layer>(bytes);
    }
    // Makes `layer` the target's layer record, freeing any earlier one.
    void set_layer(ixo_layer_record layer) { mLayer = std::move(layer); }
    // Fills the common header of the target's layer of kind `op_code` (its
    // size for n, its variant) for the node and the target's index; the
    // status of zun_nn_ixo_translation::populate_layer_kind.
    int fill_layer_header(ixo_op_layer_offline& header, uint32_t op_code, uint32_t n = 0,
                          uint32_t extra_flags = 0) const;
    // Writes the layer record's `size` bytes (header included). 5 without
    // layer record or for a `size` beyond the record; 3 when the stream fails.
    int write_layer(std::ostream& stream) const;
    // Keeps a record the target made without registering it, to free it with
    // the target; returns it.
    ixo_tensor* keep_temporary(ixo_tensor* record);
    // Frees the layer record and the temporaries. Subclasses that hold more
    // call it from their own cleanup.
    void cleanup();

private:
    zun_nn_tensor_mapper* mMapper = nullptr;
    int mIndex = -1;
    ixo_layer_record mLayer;
    std::vector<ixo_tensor_ptr> mTemporaries;
    std::string mRefusalRule;
};

#endif
