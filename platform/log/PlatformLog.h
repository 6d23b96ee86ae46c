// The platform floor's log. The layers under platform/ know nothing of the logs above them: they
// write through the one sink their owner installs (the engine library routes its copy of the
// layers into the engine log). Until a sink is installed, each line goes to standard error.
// Callable from any thread; an installed sink must be too.
#pragma once

#include <string>

#include "platform/text/FormatString.h"

namespace platform {

enum class LogLevel { kDebug, kInfo };

// file is the __FILE__ of the logging statement, method the class and method
// ("AnalyticsKit::Start"); the message is written as it stands.
using LogSink = void (*)(LogLevel level, const char* file, int line, const char* method,
                         const std::string& message);

// Installs the sink of this copy of the layers (a shared library that links its own copy installs
// its own); null restores standard error.
void SetLogSink(LogSink sink);

void Log(LogLevel level, const char* file, int line, const char* method,
         const std::string& message);

}  // namespace platform

#define PLATFORM_LOG(level, method, ...) \
  ::platform::Log(level, __FILE__, __LINE__, method, FormatString(__VA_ARGS__))
#define PLATFORM_LOG_DEBUG(method, ...) \
  PLATFORM_LOG(::platform::LogLevel::kDebug, method, __VA_ARGS__)
#define PLATFORM_LOG_INFO(method, ...) \
  PLATFORM_LOG(::platform::LogLevel::kInfo, method, __VA_ARGS__)
