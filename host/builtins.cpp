#include "host/environment.h"

#if VELMOR_WITH_FFMPEG
#include "host/sources/video_source.h"
#endif

namespace velmor::host {

void RegisterBuiltins(Environment& env) {
  (void)env;
#if VELMOR_WITH_FFMPEG
  RegisterVideoBuiltins(env);
#endif
}

}  // namespace velmor::host
