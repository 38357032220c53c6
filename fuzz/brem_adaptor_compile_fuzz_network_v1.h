/*
 * Turns a stream of fuzz input bytes into one random network, held as an ordered list of host
 * operation records. All the work happens in the constructor: it reads the header bytes, then
 * add_op picks a kind and an earlier activation for each operation, and its helpers size the
 * result and record it through push. Activations and their reader counts sit in two parallel
 * lists, and activations nobody read get an OUTPUT record at the end. Since every decision
 * consumes bytes in sequence, the order and number of mIn.next() calls is itself the format:
 * adding, dropping or swapping a read changes the network a recorded input builds.
 */
#ifndef BREM_ADAPTOR_COMPILE_FUZZ_NETWORK_V1_H
#define BREM_ADAPTOR_COMPILE_FUZZ_NETWORK_V1_H

// The first byte layout of the compile harness's random networks, kept so
// that the inputs recorded with it (the fuzz findings tests) still build the
// networks they were found with; the harness itself now reads the layout of
// brem_adaptor_compile_fuzz_network.h. Built from input bytes as host
// records (brem_test::host_op). Byte layout, each byte taken modulo its range:
//   data type (0 INT8 per-tensor weights, 1 INT8 per-channel, 2 FLOAT32),
//   input height 1-12, width 1-12, channels 1-8, operation count 1-30,
//   then per operation: its kind (brem_fuzz_v1_op_kind), which earlier tensor it
//   reads (0 the newest), and the kind's own bytes.
// A kind that does not fit its source (a window larger than the plane, a
// rank-2 tensor for a planar operation) becomes a ReLU. Missing bytes read 0.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"

// The numeric order is part of the byte layout, because add_op takes the kind as byte %
// BREM_FUZZ_V1_KIND_COUNT, which is 17. Byte 20, for example, gives 3, an average pool. Inserting,
// removing or reordering an entry would make recorded inputs decode to other operations.
enum brem_fuzz_v1_op_kind : uint8_t {
    BREM_FUZZ_V1_CONV,       // kh, kw, stride, pad, dilation, filters, bias
    BREM_FUZZ_V1_DEPTHWISE,  // kh, kw, stride, pad, weight layout
    BREM_FUZZ_V1_MAX_POOL,   // kernel, stride, pad
    BREM_FUZZ_V1_AVG_POOL,   // kernel, stride, pad
    BREM_FUZZ_V1_ADD,        // second input: activation or constant, reuse
    BREM_FUZZ_V1_MULTIPLY,   // as add
    BREM_FUZZ_V1_CONCAT,     // second input
    BREM_FUZZ_V1_RESHAPE,    // form
    BREM_FUZZ_V1_TRANSPOSE,  // permutation
    BREM_FUZZ_V1_SOFTMAX,    // axis form
    BREM_FUZZ_V1_FULLY_CONNECTED,  // units, weight layout, bias
    BREM_FUZZ_V1_RESIZE,     // factor, align corners
    BREM_FUZZ_V1_PAD,        // top, bottom, left, right
    BREM_FUZZ_V1_SLICE,      // row start, row count, column start, column count
    BREM_FUZZ_V1_RELU,
    BREM_FUZZ_V1_SIGMOID,
    BREM_FUZZ_V1_TANH,
    BREM_FUZZ_V1_KIND_COUNT,
};

// Each operation reads only activations or constants made before it, so the records are already in
// an order where producers precede consumers and the graph has no cycles. Activations have rank 4
// as {1, height, width, channels} or rank 2 as {1, n}; the shape checks rely on there being no
// other rank.
class brem_fuzz_network_v1 {
public:
    using host_tensor = brem_test::host_tensor;
    using host_op = brem_test::host_op;
    using dims_t = brem_test::dims_t;

    // The source must outlive construction only, as ops() does not touch it. All-zero bytes give a
    // 1x1x1x1 INT8 input, one 1x1 convolution with a single filter and no bias, and one output.
    explicit brem_fuzz_network_v1(fuzz_util::byte_source& in) : mIn(in) {
        const uint8_t type = in.next() % 3;
        mFloat = type == 2;
        mPerChannel = type == 1;
        const uint32_t h = 1 + in.next() % 12;
        const uint32_t w = 1 + in.next() % 12;
        const uint32_t c = 1 + in.next() % 8;
        host_tensor input = activation({1, h, w, c});
        mOps.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "input").output(input));
        mActs.push_back(input);
        mReaders.push_back(0);
        const uint32_t count = 1 + in.next() % 30;
        for (uint32_t k = 0; k < count; ++k) {
            add_op(k);
        }
        // An activation with no reader would otherwise be a dead end, so it becomes a network
        // output. The last one is never read, so there is at least one output. The network input
        // never lands here, because the first operation has nothing else to read. The number in
        // the name is the index in mActs, not the tensor id.
        for (size_t i = 0; i < mActs.size(); ++i) {
            if (mReaders[i] == 0) {
                mOps.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "output" + std::to_string(i)).input(mActs[i]));
            }
        }
    }

    // The list belongs to this object, so the reference is good only while the network lives.
    std::vector<host_op>& ops() { return mOps; }

private:
    int32_t act_type() const { return mFloat ? BREM_ADAPTOR_DATATYPE_FLOAT_32 : BREM_ADAPTOR_DATATYPE_INT_8; }

    // Makes the tensor but does not list it; push does that. All INT8 activations start with the
    // same step of 0.05, and only softmax overrides it.
    host_tensor activation(dims_t dims) {
        const uint32_t id = ++mLastId;
        host_tensor t(id, "t" + std::to_string(id), act_type(), std::move(dims));
        if (!mFloat) {
            t.per_tensor(0.05f, 0, 8);
        }
        return t;
    }

    // A constant of `dims` in the activations' type: values cycle -3 .. 3;
    // in every other constant the first one (two for INT8) is taken from the
    // id, so that some constants of one shape hold the same bytes (merged at
    // compile time) and others do not.
    host_tensor constant(dims_t dims, bool per_channel_last_axis) {
        // The id's parity selects the contents below, so taking ids in another order changes
        // constant data as well as names.
        const uint32_t id = ++mLastId;
        host_tensor t(id, "c" + std::to_string(id), act_type(), dims);
        size_t count = 1;
        for (uint32_t d : dims) {
            count *= d;
        }
        if (mFloat) {
            std::vector<float> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = 0.1f * static_cast<float>(static_cast<int>(i % 7) - 3);
            // An odd id keeps the plain cycle, so two odd constants of one shape are byte for byte
            // equal. An even id overwrites the start.
            if (id % 2 == 0) {
                values[0] = 0.01f * static_cast<float>(id);
            }
            t.constant(values);
        } else {
            std::vector<int8_t> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
            if (id % 2 == 0) {
                // The id is split over two bytes since it may not fit in one INT8. Id 4 gives 4,
                // 0, -1, 0, 1, ... in place of -3, -2, -1, 0, 1, ...
                values[0] = static_cast<int8_t>(id % 127);
                if (count > 1) {
                    values[1] = static_cast<int8_t>(id / 127);
                }
            }
            t.constant(values);
            if (per_channel_last_axis && !dims.empty()) {
                std::vector<BremAdaptor_ScaleOffset_t> channels(dims.back());
                // Scales cycle 0.01, 0.02, 0.03 along the last axis, so neighbouring channels
                // differ.
                for (uint32_t i = 0; i < dims.back(); ++i) channels[i] = {0.01f * static_cast<float>(1 + i % 3), 0, 8};
                t.per_channel(static_cast<int32_t>(dims.size()) - 1, channels);
            } else {
                t.per_tensor(0.01f, 0, 8);
            }
        }
        return t;
    }

    // One value per output channel or unit. INT8 networks use an INT32 bias whose step, 0.0005, is
    // the activation step 0.05 times the per-tensor weight step 0.01.
    host_tensor bias(uint32_t count) {
        const uint32_t id = ++mLastId;
        host_tensor t(id, "b" + std::to_string(id), mFloat ? BREM_ADAPTOR_DATATYPE_FLOAT_32 : BREM_ADAPTOR_DATATYPE_INT_32,
                      {count});
        // Distinct in every other bias, as the constants are.
        if (mFloat) {
            std::vector<float> values(count, 0.5f);
            if (id % 2 == 0) {
                values[0] = 0.01f * static_cast<float>(id);
            }
            t.constant(values);
        } else {
            std::vector<int32_t> values(count, 10);
            if (id % 2 == 0) {
                values[0] = static_cast<int32_t>(id);
            }
            t.constant(values);
            t.per_tensor(0.0005f, 0, 32);
        }
        return t;
    }

    // A constant of `dims`, made once and handed out again when asked to.
    host_tensor shared_constant(const dims_t& dims, bool reuse) {
        if (reuse) {
            for (const host_tensor& c : mConstants) {
                if (c.dims == dims) {
                    return c;
                }
            }
        }
        mConstants.push_back(constant(dims, false));
        return mConstants.back();
    }

    // Another activation of the same dims (or the source itself).
    size_t partner(size_t source, uint8_t pick, bool same_plane_only) {
        const dims_t& d = mActs[source].dims;
        std::vector<size_t> fits;
        for (size_t i = 0; i < mActs.size(); ++i) {
            const dims_t& o = mActs[i].dims;
            const bool fit = same_plane_only ? (o.size() == 4 && d.size() == 4 && o[1] == d[1] && o[2] == d[2])
                                             : o == d;
            if (fit) {
                fits.push_back(i);
            }
        }
        return fits[pick % fits.size()];
    }

    // Operations must take their activation inputs through here: the count decides which tensors
    // become outputs. Reading one tensor twice, as in adding it to itself, counts twice.
    host_tensor read(size_t i) {
        ++mReaders[i];
        return mActs[i];
    }

    // Keeps mActs and mReaders the same length, with the new activation starting unread. Each
    // add_op call ends in exactly one push, which makes this output the newest tensor for the next
    // operation.
    void push(host_op op, const host_tensor& out) {
        mOps.push_back(std::move(op));
        mActs.push_back(out);
        mReaders.push_back(0);
    }

    // Output size along one axis with equal padding on both sides, or 0 when the window does not
    // fit. The test comes first because the unsigned subtraction would wrap. Size 5, pad 1, extent
    // 3, stride 2 gives (5 + 2 - 3) / 2 + 1 = 3.
    static uint32_t window_out(uint32_t size, uint32_t pad, uint32_t extent, uint32_t stride) {
        return size + 2 * pad < extent ? 0 : (size + 2 * pad - extent) / stride + 1;
    }

    void add_op(uint32_t k) {
        const std::string name = "op" + std::to_string(k);
        brem_fuzz_v1_op_kind kind = static_cast<brem_fuzz_v1_op_kind>(mIn.next() % BREM_FUZZ_V1_KIND_COUNT);
        // Counts back from the newest activation. With three activations, byte 4 gives 4 % 3 = 1
        // and so index 1.
        const size_t source = mActs.size() - 1 - mIn.next() % mActs.size();
        // A copy, since push may reallocate mActs.
        const dims_t d = mActs[source].dims;
        const bool planar = d.size() == 4;
        // Sigmoid and tanh are not in this list, so on a rank-2 source they become ReLU too. A
        // replaced kind reads none of its own bytes.
        if (!planar && kind != BREM_FUZZ_V1_FULLY_CONNECTED && kind != BREM_FUZZ_V1_SOFTMAX && kind != BREM_FUZZ_V1_ADD &&
            kind != BREM_FUZZ_V1_MULTIPLY && kind != BREM_FUZZ_V1_RESHAPE) {
            kind = BREM_FUZZ_V1_RELU;
        }
        switch (kind) {
        case BREM_FUZZ_V1_CONV:
        case BREM_FUZZ_V1_DEPTHWISE:
            // On false nothing has been recorded, and the break leads to the ReLU at the end. The
            // bytes already read stay consumed.
            if (convolution(name, source, kind == BREM_FUZZ_V1_DEPTHWISE)) {
                return;
            }
            break;
        case BREM_FUZZ_V1_MAX_POOL:
        case BREM_FUZZ_V1_AVG_POOL:
            if (pool(name, source, kind == BREM_FUZZ_V1_MAX_POOL)) {
                return;
            }
            break;
        case BREM_FUZZ_V1_ADD:
        case BREM_FUZZ_V1_MULTIPLY: {
            // An even byte picks an activation, with the remaining bits choosing which. An odd
            // byte picks a constant: 1 modulo 4 makes a new one, 3 modulo 4 asks for an existing
            // one.
            const uint8_t pick = mIn.next();
            host_tensor second = pick % 2 == 0 ? read(partner(source, pick / 2, false))
                                               : shared_constant(d, pick % 4 == 3);
            host_op op(kind == BREM_FUZZ_V1_ADD ? BREM_ADAPTOR_OP_ADD : BREM_ADAPTOR_OP_MULTIPLY, name);
            op.input(read(source)).input(second);
            const host_tensor out = activation(d);
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_CONCAT: {
            // Only the channel counts may differ, so they add up: 3 and 5 channels give 8. The
            // partner can be the source itself.
            const size_t other = partner(source, mIn.next(), true);
            const dims_t& o = mActs[other].dims;
            const host_tensor out = activation({1, d[1], d[2], d[3] + o[3]});
            host_op op(BREM_ADAPTOR_OP_CONCAT, name);
            op.input(read(source)).input(read(other)).property(brem_test::int_property(0, {3}));
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_RESHAPE: {
            uint32_t count = 1;
            for (uint32_t x : d) count *= x;
            // A 1x4x3x2 source becomes {1, 24} or {1, 12, 1, 2}. Rank 2 goes back to rank 4 with
            // everything in the channels, and reads no byte.
            const dims_t shape = planar ? (mIn.next() % 2 == 0 ? dims_t{1, count} : dims_t{1, d[1] * d[2], 1, d[3]})
                                        : dims_t{1, 1, 1, count};
            const host_tensor out = activation(shape);
            push(std::move(host_op(BREM_ADAPTOR_OP_RESHAPE, name).input(read(source)).output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_TRANSPOSE: {
            // Every order leaves axis 0 in place, so the leading 1 stays first. Output axis i
            // takes its size from source axis order[i]: {0, 3, 1, 2} turns 1x4x3x2 into 1x2x4x3.
            static const std::vector<int32_t> orders[] = {{0, 2, 1, 3}, {0, 1, 3, 2}, {0, 3, 1, 2}, {0, 2, 3, 1}};
            const std::vector<int32_t>& order = orders[mIn.next() % 4];
            const host_tensor out = activation({d[order[0]], d[order[1]], d[order[2]], d[order[3]]});
            host_op op(BREM_ADAPTOR_OP_TRANSPOSE, name);
            op.input(read(source)).property(brem_test::int_property(0, order));
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_SOFTMAX: {
            // Two ways to write the last axis: -1, or its index, which is 3 for rank 4 and 1 for
            // rank 2.
            const int32_t axis = mIn.next() % 2 == 0 ? -1 : static_cast<int32_t>(d.size()) - 1;
            host_op op(BREM_ADAPTOR_OP_SOFTMAX, name);
            op.input(read(source))
                .property(brem_test::int_property(0, {axis}))
                .property(brem_test::float_property(1, {1.0f}));
            host_tensor out = activation(d);
            if (!mFloat) {
                // Softmax results lie between 0 and 1, where the usual step of 0.05 would leave
                // about 20 levels. A step of 1/256 spreads the 256 INT8 values over that range.
                out.per_tensor(1.0f / 256, 128, 8);
            }
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_FULLY_CONNECTED: {
            // A planar source falls through to ReLU before any of this kind's bytes are read.
            if (planar) {
                break;
            }
            const uint32_t units = 1 + mIn.next() % 16;
            // One byte carries two choices: the lowest bit sets the weight layout, and the next
            // bit, when set, leaves out the bias.
            const uint8_t form = mIn.next();
            const dims_t weight = form % 2 == 0 ? dims_t{units, d[1]} : dims_t{d[1], units};
            host_op op(BREM_ADAPTOR_OP_FULLY_CONNECTED, name);
            op.input(read(source)).input(constant(weight, mPerChannel && form % 2 == 0));
            if (form % 4 < 2) {
                op.input(bias(units));
            }
            const host_tensor out = activation({1, units});
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_RESIZE: {
            const uint32_t factor = 1 + mIn.next() % 3;
            const uint8_t align = mIn.next() % 2;
            const host_tensor out = activation({1, d[1] * factor, d[2] * factor, d[3]});
            host_op op(BREM_ADAPTOR_OP_RESIZE_BILINEAR, name);
            op.input(read(source)).property(
                {0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {align})});
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_PAD: {
            const int32_t t = mIn.next() % 3, b = mIn.next() % 3, l = mIn.next() % 3, r = mIn.next() % 3;
            const host_tensor out = activation({1, d[1] + t + b, d[2] + l + r, d[3]});
            host_op op(BREM_ADAPTOR_OP_PAD, name);
            // The second property holds a before and after amount for each axis in turn, with the
            // first and last axes unpadded.
            op.input(read(source))
                .property(brem_test::int_property(0, {0}))
                .property(brem_test::int_property(1, {0, 0, t, b, l, r, 0, 0}));
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_SLICE: {
            // Bytes come as row start, column start, row count, column count. Ends are exclusive
            // and stay within the plane: with 6 rows, bytes 8 and 9 for the rows give h0 = 2 and
            // h1 = 2 + 1 + 9 % 4 = 4, so rows 2 and 3.
            const int32_t h0 = mIn.next() % d[1], w0 = mIn.next() % d[2];
            const int32_t h1 = h0 + 1 + mIn.next() % (d[1] - h0), w1 = w0 + 1 + mIn.next() % (d[2] - w0);
            const host_tensor out = activation({1, static_cast<uint32_t>(h1 - h0), static_cast<uint32_t>(w1 - w0), d[3]});
            host_op op(BREM_ADAPTOR_OP_STRIDED_SLICE, name);
            op.input(read(source))
                .property(brem_test::int_property(0, {0, 1, 1, h0, h1, 1, w0, w1, 1, 0, static_cast<int32_t>(d[3]), 1}));
            push(std::move(op.output(out)), out);
            return;
        }
        case BREM_FUZZ_V1_RELU:
        case BREM_FUZZ_V1_SIGMOID:
        case BREM_FUZZ_V1_TANH:
        case BREM_FUZZ_V1_KIND_COUNT:
            break;
        }
        // Reached by the three unary kinds and by every kind that did not fit its source. Anything
        // but sigmoid or tanh ends as ReLU, which accepts any shape and keeps it.
        static const BremAdaptor_OpType_t unary_codes[] = {BREM_ADAPTOR_OP_RELU, BREM_ADAPTOR_OP_SIGMOID,
                                                           BREM_ADAPTOR_OP_TANH};
        const BremAdaptor_OpType_t code =
            kind == BREM_FUZZ_V1_SIGMOID ? unary_codes[1] : kind == BREM_FUZZ_V1_TANH ? unary_codes[2] : unary_codes[0];
        const host_tensor out = activation(d);
        push(std::move(host_op(code, name).input(read(source)).output(out)), out);
    }

    // Serves both convolution kinds, which read the same bytes. Returns false, with nothing
    // recorded and no id taken, if the window does not fit; in that case the bias byte is not read
    // either.
    bool convolution(const std::string& name, size_t source, bool depthwise) {
        const dims_t d = mActs[source].dims;
        const uint32_t kh = 1 + mIn.next() % 4, kw = 1 + mIn.next() % 4;
        const uint32_t stride = 1 + mIn.next() % 3, pad = mIn.next() % 3, dilation = 1 + mIn.next() % 2;
        // Used as the filter count for a plain convolution and as the weight layout for a
        // depthwise one, whose filter count is fixed to the source's channels.
        const uint8_t shape_byte = mIn.next();
        const uint32_t filters = depthwise ? d[3] : 1 + shape_byte % 16;
        // Dilation widens the reach of the kernel: 3 taps at dilation 2 span 2 * 2 + 1 = 5.
        const uint32_t oh = window_out(d[1], pad, dilation * (kh - 1) + 1, stride);
        const uint32_t ow = window_out(d[2], pad, dilation * (kw - 1) + 1, stride);
        if (oh == 0 || ow == 0) {
            return false;
        }
        const int32_t s = static_cast<int32_t>(stride), p = static_cast<int32_t>(pad),
                      dl = static_cast<int32_t>(dilation);
        const dims_t weight = !depthwise ? dims_t{kh, kw, d[3], filters}
                              : shape_byte % 2 == 0 ? dims_t{kh, kw, 1, d[3]} : dims_t{kh, kw, d[3], 1};
        host_op op(depthwise ? BREM_ADAPTOR_OP_DEPTHWISE_CONV2D : BREM_ADAPTOR_OP_CONV2D, name);
        // constant() puts per-channel scales on the last axis, so they are used only when that
        // axis has one entry per filter. The depthwise layout {kh, kw, channels, 1} therefore
        // stays per-tensor unless there is a single channel.
        op.input(read(source)).input(constant(weight, mPerChannel && weight.back() == filters));
        // Three byte values in four add a bias.
        if (mIn.next() % 4 != 0) {
            op.input(bias(filters));
        }
        op.property(brem_test::int_property(0, {s, s}))
            .property(brem_test::int_property(1, {p, p, p, p}))
            .property(brem_test::int_property(3, {dl, dl}));
        const host_tensor out = activation({1, oh, ow, filters});
        push(std::move(op.output(out)), out);
        return true;
    }

    bool pool(const std::string& name, size_t source, bool max) {
        const dims_t d = mActs[source].dims;
        const uint32_t kernel = 1 + mIn.next() % 3, stride = 1 + mIn.next() % 2;
        // Padding stays below the kernel size, so no window lies wholly in the padding. The byte
        // is read even for kernel 1, where the result is 0.
        const uint32_t pad = std::min<uint32_t>(mIn.next() % 2, kernel - 1);
        const uint32_t oh = window_out(d[1], pad, kernel, stride), ow = window_out(d[2], pad, kernel, stride);
        if (oh == 0 || ow == 0) {
            return false;
        }
        const int32_t k = static_cast<int32_t>(kernel), s = static_cast<int32_t>(stride), p = static_cast<int32_t>(pad);
        host_op op(max ? BREM_ADAPTOR_OP_MAX_POOL : BREM_ADAPTOR_OP_AVG_POOL, name);
        op.input(read(source))
            .property(brem_test::int_property(0, {k, k}))
            .property(brem_test::int_property(1, {s, s}))
            .property(brem_test::int_property(2, {p, p, p, p}));
        const host_tensor out = activation({1, oh, ow, d[3]});
        push(std::move(op.output(out)), out);
        return true;
    }

    fuzz_util::byte_source& mIn;
    bool mFloat = false;
    bool mPerChannel = false;
    // Shared by activations, constants and biases, so ids are unique across the network; the input
    // gets 1.
    uint32_t mLastId = 0;
    std::vector<host_op> mOps;
    std::vector<host_tensor> mActs;
    // Read counts, index for index with mActs.
    std::vector<uint32_t> mReaders;
    // Only the constants made for add and multiply; weights and biases are not offered for reuse.
    std::vector<host_tensor> mConstants;
};

#endif
