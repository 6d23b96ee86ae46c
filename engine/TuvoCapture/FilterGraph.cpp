// Building a picture filter graph with libavfilter; see FilterGraph.h.
#include "engine/TuvoCapture/FilterGraph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// Freeing through avfilter_inout_free takes the whole list, following next and freeing each name
// with its node.
struct AvFilterInOutCloser {
  void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};
using AvFilterInOutPtr = std::unique_ptr<AVFilterInOut, AvFilterInOutCloser>;

// An inout descriptor naming one end of the chain; null when memory runs out.
AvFilterInOutPtr Endpoint(const char* name, AVFilterContext* filter) {
  // A failed av_strdup resets io, which frees the node, so a caller sees only null or a complete
  // descriptor.
  AvFilterInOutPtr io(avfilter_inout_alloc());
  if (!io) return io;
  io->name = av_strdup(name);
  io->filter_ctx = filter;
  io->pad_idx = 0;
  io->next = nullptr;
  if (io->name == nullptr) io.reset();
  return io;
}

// Hands back code unchanged, so each failure records its text and returns in a single statement.
int Fail(int code, const char* text, std::string* error) {
  *error = text;
  return code;
}

}  // namespace

int BuildPictureFilterGraph(const std::string& sourceArgs, const char* description,
                            const std::vector<AVPixelFormat>& sinkFormats, PictureFilterGraph* out,
                            std::string* error) {
  *out = PictureFilterGraph{};
  // The graph is built in a local, so any early return leaves *out as the empty graph set above,
  // and built's destructor frees the graph together with source and sink.
  PictureFilterGraph built;
  built.graph.reset(avfilter_graph_alloc());
  if (!built.graph) return Fail(AVERROR(ENOMEM), "Cannot allocate filter graph\n", error);
  AVFilterGraph* graph = built.graph.get();

  int rc = avfilter_graph_create_filter(&built.source, avfilter_get_by_name("buffer"), "in",
                                        sourceArgs.c_str(), nullptr, graph);
  if (rc < 0) return Fail(rc, "Cannot create buffer source\n", error);
  rc = avfilter_graph_create_filter(&built.sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                    nullptr, graph);
  if (rc < 0) return Fail(rc, "Cannot create buffer sink\n", error);
  // av_opt_set_int_list needs a terminator: {AV_PIX_FMT_BGR24} is passed as {AV_PIX_FMT_BGR24,
  // AV_PIX_FMT_NONE}.
  std::vector<AVPixelFormat> formats = sinkFormats;
  formats.push_back(AV_PIX_FMT_NONE);
  rc = av_opt_set_int_list(built.sink, "pix_fmts", formats.data(), AV_PIX_FMT_NONE,
                           AV_OPT_SEARCH_CHILDREN);
  if (rc < 0) return Fail(rc, "Cannot set output pixel format\n", error);

  if (description != nullptr && *description != '\0') {
    // The chain's open ends: its input is our source's output "in", its output our sink "out".
    AvFilterInOutPtr outputs = Endpoint("in", built.source);
    AvFilterInOutPtr inputs = Endpoint("out", built.sink);
    if (!outputs || !inputs) return Fail(AVERROR(ENOMEM), "Cannot allocate filter graph\n", error);
    // Parsing takes the lists by pointer and may consume or replace them; the resets after it take
    // back whatever is left, so that is freed on every return path.
    AVFilterInOut* inputsRaw = inputs.release();
    AVFilterInOut* outputsRaw = outputs.release();
    rc = avfilter_graph_parse_ptr(graph, description, &inputsRaw, &outputsRaw, nullptr);
    inputs.reset(inputsRaw);  // what parsing left unconsumed
    outputs.reset(outputsRaw);
    if (rc < 0) return Fail(rc, "avfilter_graph_parse_ptr error \n", error);
    rc = avfilter_graph_config(graph, nullptr);
    if (rc < 0) return Fail(rc, "avfilter_graph_config error \n", error);
  } else {
    // With no filters, pad 0 of the source feeds pad 0 of the sink, and configuring then settles
    // the pixel format conversion on its own.
    rc = avfilter_link(built.source, 0, built.sink, 0);
    if (rc < 0) return Fail(rc, "avfilter_link error \n", error);
    rc = avfilter_graph_config(graph, nullptr);
    if (rc < 0) return Fail(rc, "avfilter_graph_config error \n", error);
  }
  *out = std::move(built);
  error->clear();
  return 0;
}
