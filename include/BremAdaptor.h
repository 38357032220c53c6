/*
 * Public C interface of the brem host adaptor.
 *
 * A host backend builds one graph per model operation by operation, generates
 * it, configures and compiles it, and copies the model binary into a buffer of
 * its own. Every record below is owned by the host; the library reads it only
 * during the call that receives it and keeps no pointer into it.
 *
 * The records are the binary interface between host and library: their sizes
 * and field offsets are fixed (little-endian, natural alignment, 8-byte
 * pointers) and checked at compile time at the end of this header.
 */
#ifndef BREM_ADAPTOR_H
#define BREM_ADAPTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */

#define BREM_ADAPTOR_SUCCESS                    0
#define BREM_ADAPTOR_ERROR_INVALID_HANDLE       1001 /* null, unknown or released graph handle */
#define BREM_ADAPTOR_ERROR_INVALID_ARGUMENT     1002 /* null or invalid argument or host record */
#define BREM_ADAPTOR_ERROR_GRAPH_CREATE         1003 /* the graph could not be created */
#define BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE   1004 /* deinit of a graph that has no compiler */
#define BREM_ADAPTOR_ERROR_COMPILE              1005 /* compilation, model file or graph file failed */
#define BREM_ADAPTOR_ERROR_NO_COMPILER          1006 /* no configuration made, or no binary to copy */
#define BREM_ADAPTOR_ERROR_CONFIG_AFTER_BINARY  1007 /* configuration after a binary exists */
#define BREM_ADAPTOR_ERROR_EDGE                 1008 /* pending edges missing or not connectable */
#define BREM_ADAPTOR_ERROR_NOT_GENERATED        1009 /* finalize before graph_generate */
#define BREM_ADAPTOR_ERROR_ALREADY_GENERATED    1010 /* add_node after graph_generate */
#define BREM_ADAPTOR_ERROR_BINARY_SIZE          1011 /* the binary is empty */
#define BREM_ADAPTOR_ERROR_BINARY_COPY          1012 /* the binary could not be copied */
#define BREM_ADAPTOR_ERROR_NODE                 1013 /* unknown op type, bad tensor counts, handler failure */
#define BREM_ADAPTOR_ERROR_UNSUPPORTED          1014 /* unsupported level, configuration or property value */
#define BREM_ADAPTOR_ERROR_RESOURCE             1015 /* buffer too small, compiler entry without compiler */

/* ---- Basic types ------------------------------------------------------- */

/* Opaque graph handle returned by BremAdaptor_init. */
typedef void* BremAdaptor_GraphHandle_t;

/* Host op-type code; the supported codes are listed below. */
typedef uint32_t BremAdaptor_OpType_t;

#define BREM_ADAPTOR_OP_INPUT            2u
#define BREM_ADAPTOR_OP_OUTPUT           3u
#define BREM_ADAPTOR_OP_ARGMAX           4u
#define BREM_ADAPTOR_OP_ARGMIN           5u
#define BREM_ADAPTOR_OP_BATCHNORM        6u
#define BREM_ADAPTOR_OP_CAST             7u
#define BREM_ADAPTOR_OP_CONCAT           8u
#define BREM_ADAPTOR_OP_CONV2D           9u
#define BREM_ADAPTOR_OP_CONVERT          10u
#define BREM_ADAPTOR_OP_DEPTHWISE_CONV2D 11u
#define BREM_ADAPTOR_OP_ADD              12u
#define BREM_ADAPTOR_OP_DIVIDE           13u
#define BREM_ADAPTOR_OP_EXP              14u
#define BREM_ADAPTOR_OP_LOG              15u
#define BREM_ADAPTOR_OP_MAXIMUM          16u
#define BREM_ADAPTOR_OP_MINIMUM          17u
#define BREM_ADAPTOR_OP_MULTIPLY         18u
#define BREM_ADAPTOR_OP_SQRT             19u
#define BREM_ADAPTOR_OP_SUBTRACT         20u
#define BREM_ADAPTOR_OP_FULLY_CONNECTED  21u
#define BREM_ADAPTOR_OP_GATHER           22u
#define BREM_ADAPTOR_OP_GELU             23u
#define BREM_ADAPTOR_OP_HARD_SWISH       25u
#define BREM_ADAPTOR_OP_LOG_SOFTMAX      26u
#define BREM_ADAPTOR_OP_MATMUL           28u
#define BREM_ADAPTOR_OP_PAD              29u
#define BREM_ADAPTOR_OP_AVG_POOL         30u
#define BREM_ADAPTOR_OP_MAX_POOL         31u
#define BREM_ADAPTOR_OP_PRELU            32u
#define BREM_ADAPTOR_OP_REDUCE_2         33u
#define BREM_ADAPTOR_OP_REDUCE_0         34u
#define BREM_ADAPTOR_OP_REDUCE_4         35u
#define BREM_ADAPTOR_OP_REDUCE_1         36u
#define BREM_ADAPTOR_OP_REDUCE_SUM       37u
#define BREM_ADAPTOR_OP_RELU             38u
#define BREM_ADAPTOR_OP_CLIP             39u
#define BREM_ADAPTOR_OP_RESHAPE          40u
#define BREM_ADAPTOR_OP_RESIZE           41u
#define BREM_ADAPTOR_OP_RESIZE_BILINEAR  42u
#define BREM_ADAPTOR_OP_RESIZE_3         43u
#define BREM_ADAPTOR_OP_SIGMOID          44u
#define BREM_ADAPTOR_OP_SOFTMAX          45u
#define BREM_ADAPTOR_OP_STRIDED_SLICE    46u
#define BREM_ADAPTOR_OP_TANH             47u
#define BREM_ADAPTOR_OP_TRANSPOSE        48u
#define BREM_ADAPTOR_OP_TRANSPOSE_CONV2D 49u

/* Number of supported op-type codes (BremAdaptor_get_supported_ops). */
#define BREM_ADAPTOR_SUPPORTED_OP_COUNT  46u

/* Host data-type codes; any other code is "not set". */
#define BREM_ADAPTOR_DATATYPE_INT_8      0x008
#define BREM_ADAPTOR_DATATYPE_INT_16     0x016
#define BREM_ADAPTOR_DATATYPE_INT_32     0x032
#define BREM_ADAPTOR_DATATYPE_INT_64     0x064
#define BREM_ADAPTOR_DATATYPE_UINT_8     0x108
#define BREM_ADAPTOR_DATATYPE_UINT_16    0x116
#define BREM_ADAPTOR_DATATYPE_UINT_32    0x132
#define BREM_ADAPTOR_DATATYPE_UINT_64    0x164
#define BREM_ADAPTOR_DATATYPE_FLOAT_16   0x216
#define BREM_ADAPTOR_DATATYPE_FLOAT_32   0x232
#define BREM_ADAPTOR_DATATYPE_BOOL_8     0x508

/* Storage kinds of BremAdaptor_Data_t. */
#define BREM_ADAPTOR_STORAGE_TYPE_NONE       (-1)
#define BREM_ADAPTOR_STORAGE_TYPE_VALUE      0  /* one element stored inline (property values only) */
#define BREM_ADAPTOR_STORAGE_TYPE_RAW        1  /* pointer and byte size */
#define BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE  2  /* not supported */

/* The only accepted layout code of BremAdaptor_Data_t. */
#define BREM_ADAPTOR_LAYOUT_DEFAULT  1

/* Encoding kinds of BremAdaptor_QuantizeParams_t; any other kind: not quantized. */
#define BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET       0
#define BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET  1

/* Keys of BremAdaptor_Config_t; other keys are ignored. */
#define BREM_ADAPTOR_CONFIG_TARGET          1
#define BREM_ADAPTOR_CONFIG_VORN_VERSION    2
#define BREM_ADAPTOR_CONFIG_LAYER_FUSION    3
#define BREM_ADAPTOR_CONFIG_BN_FOLD         4
#define BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN   5
#define BREM_ADAPTOR_CONFIG_PAD_SPLIT       6
#define BREM_ADAPTOR_CONFIG_EXCLUDE_IO      7

/* Version kinds of BremAdaptor_get_version. */
#define BREM_ADAPTOR_VERSION_ADAPTOR  1
#define BREM_ADAPTOR_VERSION_BUILDER  2

/* ---- Records ----------------------------------------------------------- */

/* One scale/offset encoding (12 bytes). */
typedef struct {
    float scale;
    int32_t offset;
    int32_t bitwidth;
} BremAdaptor_ScaleOffset_t;

/* Per-channel encodings along one axis (16 bytes). */
typedef struct {
    int32_t axis;
    uint32_t numScaleOffsets;
    BremAdaptor_ScaleOffset_t* scaleOffset; /* numScaleOffsets entries */
} BremAdaptor_AxisScaleOffset_t;

/* Quantization of a tensor (24 bytes). */
typedef struct {
    int32_t encoding; /* BREM_ADAPTOR_QUANTIZE_* */
    int32_t reserved; /* not read */
    union {
        BremAdaptor_ScaleOffset_t scaleOffsetEncoding;
        BremAdaptor_AxisScaleOffset_t axisScaleOffsetEncoding;
    } u;
} BremAdaptor_QuantizeParams_t;

/* Shape, outermost dimension first (16 bytes). */
typedef struct {
    int32_t rank;
    uint32_t* dimensions; /* rank entries */
} BremAdaptor_Shape_t;

/* Tensor data (24 bytes). */
typedef struct {
    int32_t storageType; /* BREM_ADAPTOR_STORAGE_TYPE_* */
    int32_t layout;      /* BREM_ADAPTOR_LAYOUT_DEFAULT */
    union {
        void* ptr;       /* BREM_ADAPTOR_STORAGE_TYPE_RAW */
        int8_t i8;       /* BREM_ADAPTOR_STORAGE_TYPE_VALUE: the element itself */
        uint8_t u8;
        int16_t i16;
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        float f32;
        double f64;
    } value;
    uint32_t dataSize; /* bytes behind value.ptr */
} BremAdaptor_Data_t;

/* One tensor (88 bytes). */
typedef struct {
    uint32_t id;      /* links producer and consumers */
    const char* name; /* must not be null */
    BremAdaptor_QuantizeParams_t quantizeParams;
    int32_t dataType; /* BREM_ADAPTOR_DATATYPE_* */
    BremAdaptor_Shape_t shape;
    BremAdaptor_Data_t data;
} BremAdaptor_Tensor_t;

/* One numbered operator property; the value's data type and data carry it (96 bytes). */
typedef struct {
    uint32_t key;
    BremAdaptor_Tensor_t value;
} BremAdaptor_Property_t;

/* One host operation (56 bytes). */
typedef struct {
    const char* name; /* must not be null */
    BremAdaptor_OpType_t opType;
    uint32_t numOfProperties;
    BremAdaptor_Property_t* properties; /* may be null only when numOfProperties is 0 */
    int32_t numOfInputs;
    BremAdaptor_Tensor_t* inputs;
    int32_t numOfOutputs;
    BremAdaptor_Tensor_t* outputs;
} BremAdaptor_OpConfig_t;

/* One compile option (8 bytes). */
typedef struct {
    int32_t key; /* BREM_ADAPTOR_CONFIG_* */
    uint32_t value;
} BremAdaptor_Config_t;

/* A version triple (12 bytes). */
typedef struct {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
} BremAdaptor_Version_t;

/* ---- Functions ----------------------------------------------------------- */

/* Creates an empty graph named `graphName` and stores its handle. The name
 * becomes part of file names: it must not be empty or contain a path
 * separator, "..", or a control character. */
int32_t BremAdaptor_init(const char* graphName, BremAdaptor_GraphHandle_t* graph);
/* Deletes the graph's compiler, then the graph. 1004 (graph kept) when the
 * graph never received BremAdaptor_set_config. */
int32_t BremAdaptor_deinit(BremAdaptor_GraphHandle_t graph);
/* Checks one host operation without touching any graph: the operator's own
 * checks first (their status wins), then the soundness of the record. A
 * property count with the top bit set (numOfProperties above 0x7FFFFFFF) is
 * no count of properties and is refused (1002), as is a rank below 0 or above
 * 5 of a tensor or of a property's value. */
int32_t BremAdaptor_validate_node(const BremAdaptor_OpConfig_t* opConfig);
/* Converts one host operation into nodes and tensors of the graph. Refuses
 * (1002) what BremAdaptor_validate_node refuses in the record, among it a
 * property count with the top bit set, and a property count above the most
 * the operation takes (the array is read only that far), before the graph
 * is touched. */
int32_t BremAdaptor_add_node(BremAdaptor_GraphHandle_t graph, const BremAdaptor_OpConfig_t* opConfig);
/* Connects the recorded tensors and writes <name>_parsed.zun; 1005 when that
 * file cannot be written (a failed write leaves it empty). */
int32_t BremAdaptor_graph_generate(BremAdaptor_GraphHandle_t graph);
/* Creates the compiler on the first call and applies the host's options. A
 * count with the top bit set (numOfConfigs above 0x7FFFFFFF) is no count of
 * entries and is refused (1002) before anything is configured. */
int32_t BremAdaptor_set_config(BremAdaptor_GraphHandle_t graph, uint32_t numOfConfigs,
                               const BremAdaptor_Config_t* configs);
/* Compiles the graph and writes <name>.ixo (a failed write leaves it empty).
 * The graph is compiled once: a later call writes the model compiled then, or
 * returns 1005 when that compile failed. A fixed-point graph whose first
 * BremAdaptor_set_config came before BremAdaptor_graph_generate (the compiler
 * was then made for a float graph) is refused with 1014, nothing written. */
int32_t BremAdaptor_finalize(BremAdaptor_GraphHandle_t graph);
/* Stores the model binary's size in bytes. */
int32_t BremAdaptor_serialize_size(BremAdaptor_GraphHandle_t graph, uint32_t* size);
/* Copies the model binary into `buffer` (`size` bytes). */
int32_t BremAdaptor_serialize(BremAdaptor_GraphHandle_t graph, uint8_t* buffer, uint32_t size);
/* Sets the process-wide log level (0 user .. 3 info); `logger` must not be
 * null, `reserved` is not read. */
int32_t BremAdaptor_set_logger(void* logger, uint32_t reserved, int32_t level);
/* Kind 1: adaptor version; kind 2: builder version. */
int32_t BremAdaptor_get_version(int32_t kind, BremAdaptor_Version_t* version);
/* Writes the supported op-type codes in ascending order; `capacity` counts codes. */
int32_t BremAdaptor_get_supported_ops(int32_t* ops, uint32_t capacity);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Binary interface checks ------------------------------------------- */

#ifdef __cplusplus
#define BREM_ADAPTOR_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BREM_ADAPTOR_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

BREM_ADAPTOR_ASSERT(sizeof(void*) == 8, "the host records need 8-byte pointers");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_ScaleOffset_t) == 12, "ScaleOffset size");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_QuantizeParams_t) == 24, "QuantizeParams size");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_QuantizeParams_t, u) == 8, "QuantizeParams union offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_AxisScaleOffset_t, numScaleOffsets) == 4, "per-channel count offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_AxisScaleOffset_t, scaleOffset) == 8, "per-channel pointer offset");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_Shape_t) == 16, "Shape size");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Shape_t, dimensions) == 8, "Shape dimensions offset");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_Data_t) == 24, "Data size");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Data_t, layout) == 4, "Data layout offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Data_t, value) == 8, "Data value offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Data_t, dataSize) == 16, "Data size offset");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_Tensor_t) == 88, "Tensor size");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Tensor_t, name) == 8, "Tensor name offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Tensor_t, quantizeParams) == 16, "Tensor quantization offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Tensor_t, dataType) == 40, "Tensor data type offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Tensor_t, shape) == 48, "Tensor shape offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Tensor_t, data) == 64, "Tensor data offset");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_Property_t) == 96, "Property size");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_Property_t, value) == 8, "Property value offset");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_OpConfig_t) == 56, "OpConfig size");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, opType) == 8, "OpConfig op type offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, numOfProperties) == 12, "OpConfig property count offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, properties) == 16, "OpConfig properties offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, numOfInputs) == 24, "OpConfig input count offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, inputs) == 32, "OpConfig inputs offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, numOfOutputs) == 40, "OpConfig output count offset");
BREM_ADAPTOR_ASSERT(offsetof(BremAdaptor_OpConfig_t, outputs) == 48, "OpConfig outputs offset");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_Config_t) == 8, "Config size");
BREM_ADAPTOR_ASSERT(sizeof(BremAdaptor_Version_t) == 12, "Version size");

#undef BREM_ADAPTOR_ASSERT

#endif /* BREM_ADAPTOR_H */
