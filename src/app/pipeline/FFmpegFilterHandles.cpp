#include "app/pipeline/FFmpegHandles.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

// Apart from the other handles: only the programs that filter then load libavfilter and
// the many libraries it brings.
namespace orv::ffmpeg {

void FilterGraphFree::operator()(AVFilterGraph* graph) const noexcept { avfilter_graph_free(&graph); }
void FilterInOutFree::operator()(AVFilterInOut* list) const noexcept { avfilter_inout_free(&list); }

}  // namespace orv::ffmpeg
