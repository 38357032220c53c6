#ifndef DFCUT_SEGMENT_H
#define DFCUT_SEGMENT_H

#include <string>
#include <vector>

// The dimension of a segment's output plane that a branch count is asked for.
enum dfcut_seg_dims : int {
    DFCUT_SEG_DIM_H = 0,  // tile rows
    DFCUT_SEG_DIM_W = 1,  // tile columns
};

// One chain of the depth-first cutting plan: the names of the graph nodes to
// cut, as the plan lists them, and how many tiles their output plane is cut
// into along H and along W. The reader guarantees counts of at least 1; the
// record itself takes what it is given.
class dfcut_segment {
public:
    dfcut_segment(const std::vector<std::string>& node_names, int h_branches, int w_branches);
    virtual ~dfcut_segment();

    const std::vector<std::string>& get_node_names() const;
    void set_node_names(const std::vector<std::string>& node_names);

    // count = the H branches for DFCUT_SEG_DIM_H, the W branches for
    // DFCUT_SEG_DIM_W, and 0. Any other value: logged error, 2, count
    // unchanged.
    int get_num_cut(dfcut_seg_dims dimension, int& count) const;

private:
    std::vector<std::string> mNodeNames;
    int mHBranches;
    int mWBranches;
};

#endif
