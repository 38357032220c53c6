#ifndef DFCUT_JSON_PARSER_H
#define DFCUT_JSON_PARSER_H

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/dfcut_segment.h"

// Reader of the depth-first cutting plan, a JSON file (no comments) whose top
// value is
//   - an array of segment objects, read in array order,
//   - an object whose member values are segment objects, read in the order of
//     the member names (the names themselves are ignored),
//   - null, which holds no segment,
//   - or any other value, which counts as one segment object.
// A segment object carries "nodes" (array of strings), "h_branches" and
// "w_branches" (numbers with a whole value from 1 to 2^31 - 1); other keys
// are ignored.
//
// The file is untrusted: every failure is a status with one logged error,
// never an exception out of the reader, and a branch count is checked as a
// number before it is converted.
//
// Ownership: the parser owns every segment it read and deletes them when it
// is destroyed; get_cutting_plan hands out the same pointers, valid while the
// parser lives.
class dfcut_json_parser {
public:
    // The two failures of parse: a caller treats the first as "no plan given".
    static constexpr int STATUS_NO_FILE = ZUN_NN_ERR_FAILED;            // 1
    static constexpr int STATUS_INVALID_PLAN = ZUN_NN_ERR_UNSUPPORTED;  // 2

    dfcut_json_parser();
    virtual ~dfcut_json_parser();

    dfcut_json_parser(const dfcut_json_parser&) = delete;
    dfcut_json_parser& operator=(const dfcut_json_parser&) = delete;

    // Reads the plan and appends its segments to the parser's list.
    //   0 success;
    //   1 the file cannot be opened ("Failed to open the JSON cutting plan
    //     file %s");
    //   2 malformed JSON, a missing key or a value of the wrong JSON type
    //     ("Failed to parse the JSON cutting plan file " + path + the JSON
    //     library's text), or a branch count that is a number but not a whole
    //     one from 1 to 2^31 - 1 ("number of branches must be a positive
    //     integer").
    // On 2 the segments read before the faulty one stay in the list.
    int parse(const std::string& path);

    // Replaces the contents of `plan` with the parser's segments, in the order
    // read; 0. The parser keeps ownership.
    int get_cutting_plan(std::vector<dfcut_segment*>& plan) const;

private:
    std::vector<std::unique_ptr<dfcut_segment>> mSegments;
};

#endif
