// CVMRFilterGraph: one preview graph, picture source -> colour converter -> window renderer
// painting into a window of the preview. Threads: built, run, stopped and destroyed on the
// preview's caller thread; SetFrame from the picture producer (under the preview's lock).
#pragma once

#include <memory>
#include <string>

#include "engine/PlayFilter.h"
#include "platform/mediagraph/FilterGraph.h"
#include "platform/mediagraph/WindowRenderer.h"

class CVMRFilterGraph {
 public:
  CVMRFilterGraph();
  // Stops the graph (every streaming thread joined) before anything is released.
  virtual ~CVMRFilterGraph();
  CVMRFilterGraph(const CVMRFilterGraph&) = delete;
  CVMRFilterGraph& operator=(const CVMRFilterGraph&) = delete;

  // Builds the graph for pictures of `header` (at most frameLimit bytes) shown over the whole
  // width x height of `window`. Each failure appends its text to *error and ends the build.
  HRESULT Build(int frameLimit, const BITMAPINFOHEADER& header, WindowHandle window, int width,
                int height, std::wstring* error);
  HRESULT Run();
  HRESULT Stop();
  // Hands a picture to the source; false when it refuses it.
  bool SetFrame(const uint8_t* data, int length);

 private:
  std::unique_ptr<mediagraph::FilterGraph> graph_;
  std::shared_ptr<CPlayFilter> source_;
  mediagraph::VideoWindow* videoWindow_ = nullptr;  // the renderer's, which the graph holds
};
