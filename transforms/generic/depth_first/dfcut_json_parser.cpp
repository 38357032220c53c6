#include "transforms/generic/depth_first/dfcut_json_parser.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

using json = nlohmann::json;

constexpr double kMaxBranches = 2147483647.0;

// The segment objects of the plan's top value, in reading order (an
// object's members come sorted by name).
std::vector<const json*> plan_elements(const json& document) {
    std::vector<const json*> elements;
    if (document.is_array() || document.is_object()) {
        for (const json& element : document) {
            elements.push_back(&element);
        }
    } else if (!document.is_null()) {
        elements.push_back(&document);
    }
    return elements;
}

// The value of a branch count key as a double. Reading as a double accepts
// JSON numbers only (a boolean or a string is a type error of the library),
// and no number is out of a double's range.
double branch_value(const json& segment, const char* key) { return segment.at(key).get<double>(); }

// A whole number that fits an int and is at least 1; checked on the double so
// that no out-of-range value is ever converted.
bool valid_branch_count(double value) {
    return std::isfinite(value) && std::floor(value) == value && value >= 1.0 && value <= kMaxBranches;
}

}  // namespace

dfcut_json_parser::dfcut_json_parser() = default;

dfcut_json_parser::~dfcut_json_parser() = default;

int dfcut_json_parser::parse(const std::string& path) {
    std::ifstream file(path);
    if (!file.good()) {
        zun_nn_logging::error("Failed to open the JSON cutting plan file %s", path);
        return STATUS_NO_FILE;
    }
    try {
        const json document = json::parse(file, nullptr, true, false);
        for (const json* element : plan_elements(document)) {
            // Every key is read, and its JSON type checked, before any value is.
            const auto nodes = element->at("nodes").get<std::vector<std::string>>();
            const double h = branch_value(*element, "h_branches");
            const double w = branch_value(*element, "w_branches");
            if (!valid_branch_count(h) || !valid_branch_count(w)) {
                zun_nn_logging::error("number of branches must be a positive integer");
                return STATUS_INVALID_PLAN;
            }
            mSegments.push_back(std::make_unique<dfcut_segment>(nodes, static_cast<int>(h), static_cast<int>(w)));
        }
    } catch (const std::exception& e) {
        zun_nn_logging::error("Failed to parse the JSON cutting plan file " + path + e.what());
        return STATUS_INVALID_PLAN;
    }
    return ZUN_NN_SUCCESS;
}

int dfcut_json_parser::get_cutting_plan(std::vector<dfcut_segment*>& plan) const {
    plan.clear();
    plan.reserve(mSegments.size());
    for (const auto& segment : mSegments) {
        plan.push_back(segment.get());
    }
    return ZUN_NN_SUCCESS;
}
