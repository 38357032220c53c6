/*
 * brem_demo: a host program that drives the library through its C API only.
 *
 * It builds a small fixed-point network operation by operation
 *
 *     input [1,4,4,3] INT8 -> convolution 3x3, 2 filters (INT8 weight,
 *     INT32 bias, per-tensor quantization) -> ReLU -> output
 *
 * generates the graph (which writes "brem_demo_parsed.zun" into the working
 * directory), compiles it for accelerator version 4 (finalize writes
 * "brem_demo.ixo"), and prints the model binary's size, layer count and
 * section table as serialize hands it out.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "BremAdaptor.h"

/* Tensor ids. conv_out and relu_out are each handed over twice, as one operation's output and the
   next one's input, under the same id. */
enum { IN_ID = 1, WEIGHT_ID = 2, BIAS_ID = 3, CONV_ID = 4, RELU_ID = 5 };

/* Fills a quantized tensor record without data; main adds the data of the constant tensors
   afterwards. The name and the dimensions are borrowed pointers, so both must outlive the record. */
static BremAdaptor_Tensor_t make_tensor(uint32_t id, const char* name, int32_t data_type, uint32_t* dims,
                                        int32_t rank, float scale, int32_t offset) {
    BremAdaptor_Tensor_t t;
    memset(&t, 0, sizeof(t));
    t.id = id;
    t.name = name;
    t.dataType = data_type;
    t.shape.rank = rank;
    t.shape.dimensions = dims;
    t.quantizeParams.encoding = BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET;
    t.quantizeParams.u.scaleOffsetEncoding.scale = scale;
    t.quantizeParams.u.scaleOffsetEncoding.offset = offset;
    /* The bias is the one INT_32 tensor here and gets 32 bits; the INT_8 tensors get 8. */
    t.quantizeParams.u.scaleOffsetEncoding.bitwidth = data_type == BREM_ADAPTOR_DATATYPE_INT_32 ? 32 : 8;
    t.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    t.data.layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
    return t;
}

/* Wraps an int32 array as a raw property value. The record points at the caller's array, which
   therefore has to stay alive as long as the record is used. */
static BremAdaptor_Property_t int_list_property(uint32_t key, int32_t* values, uint32_t count) {
    BremAdaptor_Property_t p;
    memset(&p, 0, sizeof(p));
    p.key = key;
    p.value.dataType = BREM_ADAPTOR_DATATYPE_INT_32;
    p.value.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_RAW;
    p.value.data.layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
    p.value.data.value.ptr = values;
    /* The size is in bytes, not elements: the four paddings give 16, the two strides 8. */
    p.value.data.dataSize = count * (uint32_t)sizeof(int32_t);
    return p;
}

/* Stores the array pointers as given, without copying tensors or properties. A side the operation
   lacks is passed as NULL with count 0. */
static BremAdaptor_OpConfig_t make_op(const char* name, BremAdaptor_OpType_t type, BremAdaptor_Tensor_t* inputs,
                                      int32_t n_in, BremAdaptor_Tensor_t* outputs, int32_t n_out,
                                      BremAdaptor_Property_t* props, uint32_t n_props) {
    BremAdaptor_OpConfig_t op;
    memset(&op, 0, sizeof(op));
    op.name = name;
    op.opType = type;
    op.inputs = inputs;
    op.numOfInputs = n_in;
    op.outputs = outputs;
    op.numOfOutputs = n_out;
    op.properties = props;
    op.numOfProperties = n_props;
    return op;
}

/* Returns 1 on failure, so that calls can be chained with || and the first failing step skips the
   rest. */
static int check(const char* step, int32_t status) {
    if (status != BREM_ADAPTOR_SUCCESS) {
        printf("brem_demo: %s failed with status %d\n", step, (int)status);
        return 1;
    }
    return 0;
}

/* The size of a file in the working directory; -1 when it cannot be read. */
static long file_size(const char* path) {
    /* Binary mode keeps the end position equal to the number of bytes. When the open fails, the
       initial -1 is what comes back. */
    FILE* f = fopen(path, "rb");
    long size = -1;
    if (f != NULL) {
        fseek(f, 0, SEEK_END);
        size = ftell(f);
        fclose(f);
    }
    return size;
}

/* Little-endian fields of the model binary. */
static uint32_t u32_at(const uint8_t* bytes, uint32_t at) {
    /* Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by
       24 would not fit a signed int. Bytes 28 01 00 00 (hex) give 0x128, which is 296. The caller
       must make sure that four bytes can be read at that position. */
    return (uint32_t)bytes[at] | ((uint32_t)bytes[at + 1] << 8) | ((uint32_t)bytes[at + 2] << 16) |
           ((uint32_t)bytes[at + 3] << 24);
}

/* Serializes the compiled model and prints its total size, its layer count
 * and every section table entry (name as the writer logs it, size, offset). */
static int report_binary(BremAdaptor_GraphHandle_t graph) {
    /* Indexed by the section type stored in the table, so the order of the names matters. */
    static const char* const names[] = {"Exec Table", "Tensor Meta", "Tensor data", "String",
                                        "Graph",      "Layer IO",    "Training"};
    uint32_t size = 0;
    uint8_t* bytes;
    uint32_t sections;
    uint32_t i;
    /* The size has to be known first, because the caller allocates the buffer that serialize
       fills. */
    if (check("BremAdaptor_serialize_size", BremAdaptor_serialize_size(graph, &size))) {
        return 1;
    }
    bytes = (uint8_t*)malloc(size);
    /* The section table starts at byte 40 and the header fields read below lie before it, so a
       shorter binary has nothing to report. free accepts the null pointer of a failed malloc. */
    if (bytes == NULL || size < 40) {
        free(bytes);
        printf("brem_demo: no model binary\n");
        return 1;
    }
    if (check("BremAdaptor_serialize", BremAdaptor_serialize(graph, bytes, size))) {
        free(bytes);
        return 1;
    }
    sections = u32_at(bytes, 28);
    printf("brem_demo: model binary of %u bytes\n", (unsigned)u32_at(bytes, 16));
    /* Entry i ends at 40 + 16 * (i + 1), and the loop stops at the first entry that would pass the
       end, whatever count the header gives. With 100 bytes, entry 2 ends at 88 and is read; entry
       3 would end at 104 and is not. */
    for (i = 0; i < sections && 40 + 16 * (i + 1) <= size; ++i) {
        const uint32_t entry = 40 + 16 * i;
        const uint32_t type = u32_at(bytes, entry);
        const char* name = type < sizeof(names) / sizeof(names[0]) ? names[type] : "?";
        /* Type 4 is the Graph section, which begins with the layer count. The word at entry + 8 is
           the section's offset from the start of the binary, hence the nested read. */
        if (type == 4 && u32_at(bytes, entry + 8) + 4 <= size) {
            printf("brem_demo: %u layers\n", (unsigned)u32_at(bytes, u32_at(bytes, entry + 8)));
        }
        printf("brem_demo: section %-11s size %6u offset %6u\n", name, (unsigned)u32_at(bytes, entry + 4),
               (unsigned)u32_at(bytes, entry + 8));
    }
    /* Only the length is compared from here on, so the buffer is no longer needed. */
    free(bytes);
    /* finalize wrote the same bytes to the model file. */
    if (file_size("brem_demo.ixo") != (long)size) {
        printf("brem_demo: brem_demo.ixo does not hold the model binary\n");
        return 1;
    }
    printf("brem_demo: wrote brem_demo.ixo (%u bytes)\n", (unsigned)size);
    return 0;
}

int main(void) {
    uint32_t act_dims[4] = {1, 4, 4, 3};
    /* Padding 1 on both sides and stride 1 keep the 3x3 convolution's output at 4 + 2 - 3 + 1 = 4
       in height and width; the last dimension is the filter count. */
    uint32_t out_dims[4] = {1, 4, 4, 2};
    uint32_t weight_dims[4] = {3, 3, 3, 2}; /* H, W, input channels, output channels */
    uint32_t bias_dims[1] = {2};
    int8_t weights[3 * 3 * 3 * 2];
    int32_t bias[2] = {10, -10};
    int32_t stride[2] = {1, 1};
    int32_t padding[4] = {1, 1, 1, 1};
    int32_t dilation[2] = {1, 1};
    BremAdaptor_GraphHandle_t graph = NULL;
    BremAdaptor_Version_t version;
    int32_t supported[BREM_ADAPTOR_SUPPORTED_OP_COUNT];
    size_t i;

    for (i = 0; i < sizeof(weights); ++i) {
        /* The remainder becomes an int before 3 is taken off, as the subtraction would wrap in
           size_t. The 54 weights cycle through -3 .. 3: index 0 gives -3, index 6 gives 3, index 7
           gives -3 again. */
        weights[i] = (int8_t)((int)(i % 7) - 3);
    }

    BremAdaptor_Tensor_t input = make_tensor(IN_ID, "input", BREM_ADAPTOR_DATATYPE_INT_8, act_dims, 4, 0.05f, 0);
    BremAdaptor_Tensor_t weight =
        make_tensor(WEIGHT_ID, "conv_weight", BREM_ADAPTOR_DATATYPE_INT_8, weight_dims, 4, 0.01f, 0);
    /* A constant carries its values with it, so the storage type changes from NONE to RAW along
       with the pointer and the byte size. */
    weight.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_RAW;
    weight.data.value.ptr = weights;
    weight.data.dataSize = sizeof(weights);
    /* The bias scale is the input scale times the weight scale, 0.05 * 0.01 = 0.0005, so bias
       values add directly to the sums of products. */
    BremAdaptor_Tensor_t bias_tensor =
        make_tensor(BIAS_ID, "conv_bias", BREM_ADAPTOR_DATATYPE_INT_32, bias_dims, 1, 0.0005f, 0);
    bias_tensor.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_RAW;
    bias_tensor.data.value.ptr = bias;
    bias_tensor.data.dataSize = sizeof(bias);
    BremAdaptor_Tensor_t conv_out = make_tensor(CONV_ID, "conv_out", BREM_ADAPTOR_DATATYPE_INT_8, out_dims, 4, 0.1f, 0);
    BremAdaptor_Tensor_t relu_out = make_tensor(RELU_ID, "relu_out", BREM_ADAPTOR_DATATYPE_INT_8, out_dims, 4, 0.1f, 0);

    BremAdaptor_Tensor_t conv_inputs[3];
    /* These are copies of the records, so the weight and bias data must be set before this point. */
    conv_inputs[0] = input;
    conv_inputs[1] = weight;
    conv_inputs[2] = bias_tensor;
    BremAdaptor_Property_t conv_props[3];
    conv_props[0] = int_list_property(0, stride, 2);
    conv_props[1] = int_list_property(1, padding, 4);
    conv_props[2] = int_list_property(3, dilation, 2);

    /* Listed from producer to consumer, the order in which the loop below adds them. */
    BremAdaptor_OpConfig_t ops[4];
    ops[0] = make_op("input", BREM_ADAPTOR_OP_INPUT, NULL, 0, &input, 1, NULL, 0);
    ops[1] = make_op("conv", BREM_ADAPTOR_OP_CONV2D, conv_inputs, 3, &conv_out, 1, conv_props, 3);
    ops[2] = make_op("relu", BREM_ADAPTOR_OP_RELU, &conv_out, 1, &relu_out, 1, NULL, 0);
    ops[3] = make_op("output", BREM_ADAPTOR_OP_OUTPUT, &relu_out, 1, NULL, 0, NULL, 0);

    if (check("BremAdaptor_get_version", BremAdaptor_get_version(BREM_ADAPTOR_VERSION_ADAPTOR, &version))) {
        return 1;
    }
    printf("brem_demo: adaptor version %u.%u.%u\n", (unsigned)version.major, (unsigned)version.minor,
           (unsigned)version.patch);
    if (check("BremAdaptor_get_supported_ops",
              BremAdaptor_get_supported_ops(supported, BREM_ADAPTOR_SUPPORTED_OP_COUNT))) {
        return 1;
    }
    printf("brem_demo: %u supported op codes, %d to %d\n", (unsigned)BREM_ADAPTOR_SUPPORTED_OP_COUNT,
           (int)supported[0], (int)supported[BREM_ADAPTOR_SUPPORTED_OP_COUNT - 1]);

    if (check("BremAdaptor_init", BremAdaptor_init("brem_demo", &graph))) {
        return 1;
    }
    for (i = 0; i < sizeof(ops) / sizeof(ops[0]); ++i) {
        /* Validation runs first, and a refused record never reaches add_node. */
        if (check("BremAdaptor_validate_node", BremAdaptor_validate_node(&ops[i])) ||
            check("BremAdaptor_add_node", BremAdaptor_add_node(graph, &ops[i]))) {
            return 1;
        }
        printf("brem_demo: added %s (op code %u)\n", ops[i].name, (unsigned)ops[i].opType);
    }
    if (check("BremAdaptor_graph_generate", BremAdaptor_graph_generate(graph))) {
        return 1;
    }
    {
        const long size = file_size("brem_demo_parsed.zun");
        /* Catches both a file that cannot be opened (-1) and an empty one (0). */
        if (size <= 0) {
            printf("brem_demo: brem_demo_parsed.zun was not written\n");
            return 1;
        }
        printf("brem_demo: generated the graph and wrote brem_demo_parsed.zun (%ld bytes)\n", size);
    }
    /* Compile for accelerator version 4: finalize writes brem_demo.ixo, and
     * serialize hands out the same bytes. */
    {
        BremAdaptor_Config_t config = {BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
        /* The version has to be set before finalize, which is the call that compiles. */
        if (check("BremAdaptor_set_config", BremAdaptor_set_config(graph, 1, &config)) ||
            check("BremAdaptor_finalize", BremAdaptor_finalize(graph))) {
            return 1;
        }
    }
    /* Needs the compiled model and the file from finalize, and a graph that deinit has not yet
       released. */
    if (report_binary(graph)) {
        return 1;
    }
    if (check("BremAdaptor_deinit", BremAdaptor_deinit(graph))) {
        return 1;
    }
    printf("brem_demo: done\n");
    return 0;
}
