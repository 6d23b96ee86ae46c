// CDShowApplication: the base of an engine object that owns a media graph. It builds the graph,
// runs and stops it, and drains the graph's events on a thread of its own, reporting errors
// through OnGraphMessage.
// Threads: the owner's thread sets up, runs, stops and tears down; the event thread only reads
// the graph's events and reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/TVThread.h"
#include "platform/mediagraph/FilterGraph.h"

class CDShowApplication : public CTVThread {
 public:
  // The code OnGraphMessage reports errors under.
  static constexpr long kGraphError = 2;

  ~CDShowApplication() override;

  // Runs the graph; on failure reports "Run Error, return code <hr>, <text>" and returns false.
  bool Run();
  // Stops the graph (every streaming thread joined); on failure reports "Stop Error, ..." and
  // returns false.
  bool Stop();

 protected:
  CDShowApplication() = default;

  // Builds the graph and starts the event thread. Failure texts are appended to *error.
  bool SetUpGraph(std::string* error);
  // Stops the event thread (joined); the graph stays.
  void StopEventThread();
  // Releases the graph. Only once the event thread has stopped.
  void ReleaseGraph();

  int ThreadProcMain() override;
  // An error of the graph (code kGraphError) with its text; on the owner's thread for Run and
  // Stop, on the event thread for the graph's events.
  virtual void OnGraphMessage(long code, intptr_t param, const std::wstring& text) = 0;

  std::unique_ptr<mediagraph::FilterGraph> graph_;

 private:
  std::atomic<bool> running_{false};
};
