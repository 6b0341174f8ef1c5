// DC blocker: one pole near 20 Hz at every sample rate; quantised so it never goes subnormal.
#pragma once

namespace ember {

struct DcFilter {
  float x1L;  // previous input, left or mono
  float y1L;  // previous output, left or mono
  float x1R;
  float y1R;
};

void dcInit(DcFilter& dc);
// Replace out with the filtered in; may run in place.
void dcRenderMono(DcFilter& dc, const float* in, float* out, int n);
void dcRenderStereo(DcFilter& dc, const float* in, float* out, int n);
// dcRenderStereo in place on count independent stereo buffers at once (buffer k through
// filter k): the same operations per side, with the sides' recursions interleaved in SSE
// lanes so their latencies overlap. The results equal count calls of dcRenderStereo.
void dcRenderStereoMany(DcFilter* const* dcs, float* const* bufs, int count, int n);
#if !defined(EMBER_NO_LANES)
// The same through two filters per buffer, dcs[k] then thens[k], in one pass: the results equal
// dcRenderStereoMany through dcs and then through thens.
void dcRenderStereoManyTwice(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n);
// The same with eight buffers in two AVX2 registers; only where the processor has AVX2.
void dcRenderStereoManyTwiceAvx2(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n);
#endif

}  // namespace ember
