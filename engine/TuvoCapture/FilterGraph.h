// A libavfilter graph for pictures: a buffer source named "in", the filters a description names
// (or none) and a buffer sink named "out" that gives pictures in the accepted pixel formats. The
// media-file source and CFilter build theirs with it; a graph is used by one thread at a time.
#pragma once

#include <cstdint>  // before FFmpeg's headers, which want its constant macros

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/pixfmt.h>
}

#include <memory>
#include <string>
#include <vector>

struct AvFilterGraphCloser {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using AvFilterGraphPtr = std::unique_ptr<AVFilterGraph, AvFilterGraphCloser>;

struct PictureFilterGraph {
  AvFilterGraphPtr graph;
  AVFilterContext* source = nullptr;  // "in", owned by graph
  AVFilterContext* sink = nullptr;    // "out", owned by graph
};

// Builds the graph: sourceArgs configure the buffer source ("video_size=WxH:pix_fmt=..."),
// description is a filter chain between "[in]" and "[out]" (null or empty: the source feeds the
// sink directly). Returns 0, or FFmpeg's negative error with the reason in *error (one of the
// texts the source's listeners know: "Cannot create buffer source\n" and the like); out is then
// left empty.
int BuildPictureFilterGraph(const std::string& sourceArgs, const char* description,
                            const std::vector<AVPixelFormat>& sinkFormats, PictureFilterGraph* out,
                            std::string* error);
