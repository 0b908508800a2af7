// delay~: every input sample comes out unchanged 44 × (whole milliseconds)
// − 1 samples later. The buffer is addressed through two running sample
// counts taken modulo the line length.
#include "delay.hpp"

#include <cmath>
#include <limits>

#include "delay_line.hpp"
#include "pd_class.hpp"

namespace quillmoss {

namespace {

// delay~ counts 44 samples per whole millisecond.
constexpr std::int32_t DELAY_SAMPLES_PER_MS = 44;

// The longest delay whose line fits the buffer: 2004 × 44 = 88176 samples.
constexpr std::int32_t DELAY_MAX_MS = DELBUF_SAMPLES / DELAY_SAMPLES_PER_MS;

// The greatest value of a count. Up to it every slot is the count modulo the
// current line length, whatever the delay times were before. Only when a
// count would pass it are both brought back by a whole number of line
// lengths: the slots stay where they are for the current length, though a
// later change of delay time then lands on other slots than free-running
// counts would give.
constexpr std::int32_t DELAY_COUNT_MAX = std::numeric_limits<std::int32_t>::max();

t_class* delay_class;

// Line length for a delay time: 44 samples per whole millisecond of its
// magnitude. Under 1 ms (and NaN) there is no line to speak of; a length of
// 1 makes the read slot the write slot, so the input passes straight
// through. Beyond 2004 ms the line would overrun the buffer and is held at
// its longest.
std::int32_t delay_length(t_float ms)
{
    const t_float magnitude = std::fabs(ms);
    if (!(magnitude >= 1.0f))
        return 1;
    if (magnitude >= static_cast<t_float>(DELAY_MAX_MS + 1))
        return DELAY_MAX_MS * DELAY_SAMPLES_PER_MS;
    return static_cast<std::int32_t>(magnitude) * DELAY_SAMPLES_PER_MS;
}

// count mod len as a remainder in 0 … len − 1.
std::int32_t slot_of(std::int32_t count, std::int32_t len)
{
    const std::int32_t slot = count % len;
    return slot < 0 ? slot + len : slot;
}

// (count − 1) mod len, without forming count − 1.
std::int32_t slot_before(std::int32_t count, std::int32_t len)
{
    const std::int32_t slot = slot_of(count, len);
    return slot == 0 ? len - 1 : slot - 1;
}

void* delay_new(t_floatarg ms)
{
    auto* x = reinterpret_cast<t_delay*>(pd_new(delay_class));
    x->x_delms = ms;
    floatinlet_new(&x->x_obj, &x->x_delms);
    outlet_new(&x->x_obj, &s_signal);
    x->x_buf = delay_buffer_new();
    if (!x->x_buf) {
        // Hand the half-made object back; the host reports it could not be created.
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    return x;
}

void delay_free(t_delay* x)
{
    delay_buffer_free(x->x_buf);
    channels_free(x->x_channels);
}

// "clear": every channel's line falls silent where it was written, slots
// written under earlier, longer delay times included; the counts run on.
void delay_clear(t_delay* x)
{
    delay_line_clear(x->x_buf, x->x_written);
    channels_clear(x->x_channels);
}

// One sample, or a few samples at once, of the delay: the input is stored in
// the slots of dst and the slots of src go out. Samples are copied bit for
// bit. The store comes first, as when the line has a single slot (src and dst
// the same) the input must pass straight through; otherwise the two never
// share a slot.
struct delay_kernel {
    const t_sample* in;
    t_sample* out;

    template <int N> QUILLMOSS_INLINE void tick(const t_sample* src, t_sample* dst, t_int i) const
    {
        using L = lanes<N>;
        // in and out may be one vector: the input is read before the output goes.
        const typename L::samples x = L::load(in + i);
        if (N == 1) {
            L::store(dst, x);
            L::store(out + i, L::load(src));
        } else {
            // dst lies one slot behind src, so four of them are read before
            // any is overwritten.
            const typename L::samples delayed = L::load(src);
            L::store(dst, x);
            L::store(out + i, delayed);
        }
    }
};

// delay~ only copies samples: four at a time fill an SSE2 or NEON register,
// and an AVX2 variant would gain nothing.
constexpr int DELAY_LANES = 4;

// One stretch of samples: slots are the counts modulo the line length, so the
// write slot of the stretch's first sample, (count - 1) mod len, is the slot
// the line's read index stands on before the step.
void delay_stretch(t_sample* buf, std::int32_t& rcount, std::int32_t& wcount, const delay_kernel k,
                   std::int32_t len, t_int n)
{
    std::int32_t r = slot_before(wcount, len);
    std::int32_t w = 0;
    delay_line_process<DELAY_LANES>(k, buf, r, w, len, n);
    rcount += static_cast<std::int32_t>(n);
    wcount += static_cast<std::int32_t>(n);
}

// A block of one channel, whose line keeps the read count where other lines
// keep the read index, and the write count where they keep the write index.
void delay_block(const line_ref& l, const t_sample* in, t_sample* out, std::int32_t len, t_int n)
{
    std::int32_t& rcount = l.rpos;
    std::int32_t& wcount = l.wpos;
    delay_line_mark(l.written, slot_before(wcount, len), len, n);
    t_int done = 0;
    while (done < n) {
        if (rcount == DELAY_COUNT_MAX) {
            const std::int32_t shift = rcount - slot_of(rcount, len);
            rcount -= shift;
            wcount -= shift;
        }
        // A stretch ends where the counts reach their greatest value; the
        // two counts are always equal, so one bound serves both.
        const t_int room = DELAY_COUNT_MAX - rcount;
        const t_int stretch = n - done < room ? n - done : room;
        delay_stretch(l.buf, rcount, wcount, delay_kernel{in + done, out + done}, len, stretch);
        done += stretch;
    }
}

t_int* delay_perform(t_int* w)
{
    const perform_args<t_delay> a(w);
    t_delay* x = a.x;
    if (a.n <= 0)
        return perform_next(w);

    // x_delms changes only between blocks, so one length serves the block
    // and every channel.
    const std::int32_t len = delay_length(x->x_delms);
    const channel_ref<1> first{{line_ref{x->x_buf, x->x_rcount, x->x_wcount, x->x_written}}};
    channels_run(first, x->x_channels, a.in, a.out, a.n,
                 [&](const channel_ref<1>& c, const t_sample* in, t_sample* out)
                     QUILLMOSS_INLINE_LAMBDA { delay_block(c.line[0], in, out, len, a.n); });
    return perform_next(w);
}

void delay_dsp(t_delay* x, t_signal** sp)
{
    add_perform(delay_perform, x, sp, x->x_channels, "delay~");
}

} // namespace

t_newmethod delay_setup()
{
    delay_class = register_class<t_delay>("delay~", delay_new, delay_free, delay_dsp);
    add_clear_method(delay_class, delay_clear);
    return reinterpret_cast<t_newmethod>(delay_new);
}

} // namespace quillmoss
