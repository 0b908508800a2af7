// The test host's side of the Pd API, and the helpers tests drive it with.

// m_pd.h declares the last named parameter of class_new, class_addcreator and
// class_addmethod as t_atomtype, an enum that C++ promotes to int when it is
// passed through "...": va_start on such a parameter is undefined. The host
// defines the three with that parameter as int, which every ABI passes as
// it passes the enum; the header's declarations are renamed out of the way.
#define class_new pd_host_declared_class_new
#define class_addcreator pd_host_declared_class_addcreator
#define class_addmethod pd_host_declared_class_addmethod
#include "pd_host.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "multichannel.hpp"

#include "fp_control.h"
#include "perform_bound.hpp"
#undef class_new
#undef class_addcreator
#undef class_addmethod

extern "C" void Quillmoss_setup(void);

// Pd keeps these opaque to externals; the host may define them as it likes.
struct _class {
    std::size_t index;
};
struct _inlet {
    t_float* field;
};
struct _outlet {
    t_symbol* type;
};

namespace host {
namespace {

struct ObjectBook {
    std::vector<std::unique_ptr<_inlet>> inlets;
    std::vector<std::unique_ptr<_outlet>> outlets;
};

struct Chain {
    t_perfroutine routine = nullptr;
    std::vector<t_int> args;
    int calls = 0;
};

// t_signal as Pd 0.51 to 0.53 lay it out (their m_pd.h). Where a later Pd
// keeps the channel count, these keep a reference count.
struct SignalBefore054 {
    int s_n;
    t_sample* s_vec;
    t_float s_sr;
    int s_refcount;
    int s_isborrowed;
    void* s_borrowedfrom;
    void* s_nextfree;
    void* s_nextused;
    int s_vecsize;
};

// t_signal as Pd 0.54 and later lay it out (Pd 0.56's m_pd.h).
struct SignalFrom054 {
    int s_length;
    t_sample* s_vec;
    t_float s_sr;
    int s_nchans;
    int s_overlap;
    int s_refcount;
    int s_isborrowed;
    int s_isscalar;
    void* s_borrowedfrom;
    void* s_nextfree;
    void* s_nextused;
    int s_nalloc;
};

// The headers the host is built with declare one of the two layouts.
#if defined(CLASS_MULTICHANNEL)
using HeaderSignal = SignalFrom054;
static_assert(offsetof(t_signal, s_nchans) == offsetof(SignalFrom054, s_nchans));
static_assert(offsetof(t_signal, s_refcount) == offsetof(SignalFrom054, s_refcount));
static_assert(offsetof(t_signal, s_nalloc) == offsetof(SignalFrom054, s_nalloc));
#else
using HeaderSignal = SignalBefore054;
static_assert(offsetof(t_signal, s_refcount) == offsetof(SignalBefore054, s_refcount));
static_assert(offsetof(t_signal, s_vecsize) == offsetof(SignalBefore054, s_vecsize));
#endif
static_assert(sizeof(t_signal) == sizeof(HeaderSignal));
static_assert(offsetof(t_signal, s_vec) == offsetof(HeaderSignal, s_vec));
static_assert(offsetof(t_signal, s_sr) == offsetof(HeaderSignal, s_sr));

// How many more objects read a signal when one object's "dsp" method sees
// it, as the reference count of an older Pd shows it: the host's signals
// stand for an input that feeds three more objects, and an output connected
// to three inlets. A library that read a channel count in such a Pd would
// find 3 there.
constexpr int OTHER_READERS = 3;

// A signal as the library sees it, laid out as in the Pd version the host
// stands in for.
union Signal {
    SignalBefore054 before054;
    SignalFrom054 from054;
};

bool has_multichannel(const PdVersion& v) { return v.major > 0 || v.minor >= 54; }

// A signal of nchans channels of n samples on vec, as the Pd the host
// stands in for makes it (an older Pd: one channel).
Signal make_signal(t_sample* vec, t_int n, int nchans);

// The output signal of the "dsp" call under way: where signal_setmultiout
// puts it and with how many channels.
struct MultiOut {
    t_sample* vec = nullptr;
    t_int n = 0;
    Signal signal{};
    int calls = 0;
    int nchans = 0;
};

PdVersion g_version{};
bool g_loaded = false;
std::vector<std::string> g_posts;
std::vector<ErrorPost> g_errors;
// Every class registered by any load (a deque: ClassInfo references stay
// valid); those of the last load start at g_load_start.
std::deque<ClassInfo> g_classes;
std::size_t g_load_start = 0;
std::deque<_class> g_handles;
std::map<std::string, std::pair<t_newmethod, std::vector<int>>> g_creators;
std::map<std::string, std::unique_ptr<t_symbol>> g_symbols;
std::map<t_object*, ObjectBook> g_objects;
std::map<void*, std::size_t> g_blocks;
std::size_t g_live_bytes = 0;
int g_getbytes_left = -1;
std::size_t g_getbytes_failures = 0;
Chain g_chain;
MultiOut g_multiout;

std::vector<int> read_types(int first, va_list ap)
{
    std::vector<int> types;
    for (int t = first; t != A_NULL; t = va_arg(ap, int))
        types.push_back(t);
    return types;
}

const ClassInfo& info_of(const t_class* c) { return g_classes.at(c->index); }

Signal make_signal(t_sample* vec, t_int n, int nchans)
{
    Signal s{};
    if (has_multichannel(g_version)) {
        s.from054.s_length = static_cast<int>(n);
        s.from054.s_vec = vec;
        s.from054.s_sr = 44100;
        s.from054.s_nchans = nchans;
        s.from054.s_overlap = 1;
        s.from054.s_refcount = OTHER_READERS;
        s.from054.s_nalloc = static_cast<int>(n) * nchans;
    } else {
        s.before054.s_n = static_cast<int>(n);
        s.before054.s_vec = vec;
        s.before054.s_sr = 44100;
        s.before054.s_refcount = OTHER_READERS;
        s.before054.s_vecsize = static_cast<int>(n);
    }
    return s;
}

FloatMode mode_from_environment()
{
    const char* v = std::getenv("QUILLMOSS_HOST_FLOAT_MODE");
    if (!v || std::strcmp(v, "ieee") == 0)
        return FloatMode::ieee;
    if (std::strcmp(v, "flush") == 0)
        return FloatMode::flush;
    std::fprintf(stderr, "test host: QUILLMOSS_HOST_FLOAT_MODE is \"%s\", not flush or ieee\n", v);
    std::abort();
}

FloatMode g_float_mode = mode_from_environment();

} // namespace

void set_float_mode(FloatMode mode) { g_float_mode = mode; }
FloatMode float_mode() { return g_float_mode; }

FloatModeScope::FloatModeScope(FloatMode mode) : saved_(0), set_(mode == FloatMode::flush)
{
    if (set_) {
        saved_ = fp_control_get();
        fp_control_set(saved_ | FP_CONTROL_FLUSH);
    }
}

FloatModeScope::~FloatModeScope()
{
    if (set_)
        fp_control_set(saved_);
}

const MethodInfo* ClassInfo::method(const std::string& selector) const
{
    for (const auto& m : methods)
        if (m.selector == selector)
            return &m;
    return nullptr;
}

void load_library(PdVersion version)
{
    if (g_loaded && g_version == version)
        return;
    g_loaded = true;
    g_version = version;
    g_posts.clear();
    g_errors.clear();
    g_creators.clear();
    g_load_start = g_classes.size();
    const FloatModeScope mode(g_float_mode);
    Quillmoss_setup();
}

const std::vector<std::string>& posts() { return g_posts; }
const std::vector<ErrorPost>& errors() { return g_errors; }
void clear_errors() { g_errors.clear(); }

std::vector<ClassInfo> classes()
{
    return {g_classes.begin() + static_cast<std::ptrdiff_t>(g_load_start), g_classes.end()};
}

const ClassInfo* find_class(const std::string& name)
{
    for (std::size_t i = g_load_start; i < g_classes.size(); ++i)
        if (g_classes[i].name == name)
            return &g_classes[i];
    return nullptr;
}

const std::vector<int>* creator_arg_types(const std::string& name)
{
    const auto it = g_creators.find(name);
    return it == g_creators.end() ? nullptr : &it->second.second;
}

std::size_t live_bytes() { return g_live_bytes; }

Live live()
{
    Live l{g_live_bytes, g_blocks.size(), g_objects.size(), 0, 0};
    for (const auto& [x, book] : g_objects) {
        l.inlets += book.inlets.size();
        l.outlets += book.outlets.size();
    }
    return l;
}
void fail_getbytes_after(int successes)
{
    g_getbytes_left = successes;
    g_getbytes_failures = 0;
}
std::size_t getbytes_failures() { return g_getbytes_failures; }

Object::Object(const std::string& class_name, t_float arg)
{
    // Into the Pd of the last load, if there was one.
    if (!g_loaded)
        load_library();
    t_newmethod ctor = nullptr;
    if (const ClassInfo* c = find_class(class_name))
        ctor = c->constructor;
    else if (auto it = g_creators.find(class_name); it != g_creators.end())
        ctor = it->second.first;
    if (!ctor) {
        std::fprintf(stderr, "test host: no class or creator \"%s\"\n", class_name.c_str());
        std::abort();
    }
    {
        const FloatModeScope mode(g_float_mode);
        x_ = static_cast<t_object*>(reinterpret_cast<void* (*)(t_floatarg)>(ctor)(arg));
    }
    if (x_)
        cls_ = &info_of(x_->te_g.g_pd);
}

Object::~Object()
{
    if (x_)
        pd_free(&x_->te_g.g_pd);
}

std::size_t Object::float_inlets() const { return g_objects.at(x_).inlets.size(); }
std::size_t Object::signal_outlets() const
{
    std::size_t n = 0;
    for (const auto& o : g_objects.at(x_).outlets)
        n += o->type == &s_signal;
    return n;
}

void Object::send_float(std::size_t inlet, t_float value)
{
    if (inlet == 0) {
        *reinterpret_cast<t_float*>(reinterpret_cast<char*>(x_) + cls_->signalin_onset) = value;
        return;
    }
    *g_objects.at(x_).inlets.at(inlet - 1)->field = value;
}

bool Object::send(const std::string& selector)
{
    const MethodInfo* m = cls_->method(selector);
    if (!m)
        return false;
    if (!m->arg_types.empty()) {
        std::fprintf(stderr, "test host: \"%s\" takes arguments, which send() cannot give\n",
                     selector.c_str());
        std::abort();
    }
    const FloatModeScope mode(g_float_mode);
    reinterpret_cast<void (*)(t_object*)>(m->fn)(x_);
    return true;
}

bool Object::perform(const t_sample* in, t_sample* out, t_int n, int nchans)
{
    Perform p = dsp(in, out, n, nchans);
    if (nchans == 0)
        return p.added_nothing;
    if (!p.routine)
        return false;
    // Element 0 is the routine, then its four arguments, then whatever comes
    // next in the chain; the routine must hand back the address of that.
    const std::vector<t_int> expected{reinterpret_cast<t_int>(p.routine),
                                      reinterpret_cast<t_int>(x_),
                                      reinterpret_cast<t_int>(in),
                                      reinterpret_cast<t_int>(out),
                                      n,
                                      0};
    if (p.w != expected)
        return false;
    return p() == p.w.data() + 5;
}

Object::Perform Object::dsp(const t_sample* in, t_sample* out, t_int n, int nchans)
{
    const bool multichannel = cls_->flags & quillmoss::MULTICHANNEL_CLASS_FLAG;
    // Pd calls no "dsp" method of a class that does not take multichannel
    // signals with one.
    if (nchans != 1 && !multichannel)
        return Perform{};
    Signal sig_in = make_signal(const_cast<t_sample*>(in), n, nchans);
    // A class that takes multichannel signals gets an output without a
    // vector and must ask for one with signal_setmultiout; Pd allocates the
    // output of any other class itself.
    Signal sig_out = make_signal(multichannel ? nullptr : out, n, 1);
    t_signal* sp[2] = {reinterpret_cast<t_signal*>(&sig_in), reinterpret_cast<t_signal*>(&sig_out)};

    g_chain = Chain{};
    g_multiout = MultiOut{};
    g_multiout.vec = out;
    g_multiout.n = n;
    {
        const FloatModeScope mode(g_float_mode);
        reinterpret_cast<void (*)(t_object*, t_signal**)>(cls_->dsp)(x_, sp);
    }
    Perform p;
    if (nchans == 0 && multichannel) {
        p.added_nothing = g_chain.calls == 0 && g_multiout.calls == 1 && g_multiout.nchans == 0;
        return p;
    }
    if (g_chain.calls != 1)
        return p;
    // A class that takes multichannel signals asks for its output once; any
    // other must not ask at all: an older Pd has no such function.
    if (multichannel ? g_multiout.calls != 1 || g_multiout.nchans != nchans ||
                           sp[1] != reinterpret_cast<t_signal*>(&g_multiout.signal)
                     : g_multiout.calls != 0)
        return p;
    p.routine = g_chain.routine;
    p.w.push_back(reinterpret_cast<t_int>(g_chain.routine));
    p.w.insert(p.w.end(), g_chain.args.begin(), g_chain.args.end());
    p.w.push_back(0);
    return p;
}

t_int* Object::Perform::operator()()
{
    const PerformBound bound;
    const FloatModeScope mode(g_float_mode);
    return routine(w.data());
}

std::vector<t_sample> Object::run(const std::vector<t_sample>& in, std::size_t block_len,
                                  bool in_place)
{
    std::vector<t_sample> out(in.size());
    std::vector<t_sample> buf;
    for (std::size_t at = 0; at < in.size(); at += block_len) {
        const std::size_t n = std::min(block_len, in.size() - at);
        buf.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (in_place) {
            perform(buf.data(), buf.data(), static_cast<t_int>(n));
            std::copy(buf.begin(), buf.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            perform(buf.data(), out.data() + at, static_cast<t_int>(n));
        }
    }
    return out;
}

} // namespace host

using namespace host;

extern "C" {

t_symbol s_signal = {"signal", nullptr, nullptr};

void post(const char* fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_posts.emplace_back(line);
}

void pd_error(const void* object, const char* fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_errors.push_back(ErrorPost{object, line});
}

// Headers of a Pd with multichannel signals turn the name into a macro
// around the function itself, which returns the version code there.
#if defined(sys_getversion)
#undef sys_getversion
unsigned int sys_getversion(int* major, int* minor, int* bugfix)
{
    *major = g_version.major;
    *minor = g_version.minor;
    *bugfix = g_version.bugfix;
    return static_cast<unsigned int>(
        PD_VERSION(g_version.major, g_version.minor, g_version.bugfix));
}
#else
void sys_getversion(int* major, int* minor, int* bugfix)
{
    *major = g_version.major;
    *minor = g_version.minor;
    *bugfix = g_version.bugfix;
}
#endif

// Exported from the test programs, so that the library finds it at run time
// as it finds Pd's: the output of the "dsp" call under way, on the vector
// the test gave.
__attribute__((visibility("default"))) void signal_setmultiout(t_signal** sig, int nchans)
{
    ++g_multiout.calls;
    g_multiout.nchans = nchans;
    g_multiout.signal = make_signal(g_multiout.vec, g_multiout.n, nchans);
    *sig = reinterpret_cast<t_signal*>(&g_multiout.signal);
}

t_symbol* gensym(const char* s)
{
    if (std::strcmp(s, "signal") == 0)
        return &s_signal;
    auto& sym = g_symbols[s];
    if (!sym) {
        sym = std::make_unique<t_symbol>();
        sym->s_name = g_symbols.find(s)->first.c_str();
    }
    return sym.get();
}

t_class* class_new(t_symbol* name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, int arg1, ...)
{
    ClassInfo c;
    c.name = name->s_name;
    c.constructor = newmethod;
    c.free_routine = freemethod;
    c.size = size;
    c.flags = flags;
    va_list ap;
    va_start(ap, arg1);
    c.arg_types = read_types(arg1, ap);
    va_end(ap);
    g_classes.push_back(c);
    g_handles.push_back(_class{g_classes.size() - 1});
    return &g_handles.back();
}

void class_addcreator(t_newmethod newmethod, t_symbol* s, int type1, ...)
{
    va_list ap;
    va_start(ap, type1);
    g_creators[s->s_name] = {newmethod, read_types(type1, ap)};
    va_end(ap);
}

void class_addmethod(t_class* c, t_method fn, t_symbol* sel, int arg1, ...)
{
    ClassInfo& info = g_classes.at(c->index);
    va_list ap;
    va_start(ap, arg1);
    std::vector<int> types = read_types(arg1, ap);
    va_end(ap);
    if (std::strcmp(sel->s_name, "dsp") == 0) {
        info.dsp = fn;
        info.dsp_arg_types = types;
        return;
    }
    info.methods.push_back(MethodInfo{sel->s_name, fn, types});
}

void class_domainsignalin(t_class* c, int onset) { g_classes.at(c->index).signalin_onset = onset; }

t_pd* pd_new(t_class* cls)
{
    auto* x = static_cast<t_object*>(std::calloc(1, info_of(cls).size));
    x->te_g.g_pd = cls;
    g_objects[x];
    return &x->te_g.g_pd;
}

void pd_free(t_pd* x)
{
    auto* obj = reinterpret_cast<t_object*>(x);
    const ClassInfo& c = info_of(*x);
    if (c.free_routine) {
        const FloatModeScope mode(g_float_mode);
        reinterpret_cast<void (*)(t_object*)>(c.free_routine)(obj);
    }
    g_objects.erase(obj);
    std::free(obj);
}

t_inlet* floatinlet_new(t_object* owner, t_float* fp)
{
    auto& book = g_objects.at(owner);
    book.inlets.push_back(std::make_unique<_inlet>(_inlet{fp}));
    return book.inlets.back().get();
}

t_outlet* outlet_new(t_object* owner, t_symbol* s)
{
    auto& book = g_objects.at(owner);
    book.outlets.push_back(std::make_unique<_outlet>(_outlet{s}));
    return book.outlets.back().get();
}

void* getbytes(size_t nbytes)
{
    // Pd prints "pd: getbytes() failed -- out of memory" for each.
    if (g_getbytes_left == 0) {
        ++g_getbytes_failures;
        return nullptr;
    }
    if (g_getbytes_left > 0)
        --g_getbytes_left;
    void* p = std::calloc(1, nbytes);
    g_blocks[p] = nbytes;
    g_live_bytes += nbytes;
    return p;
}

void freebytes(void* x, size_t nbytes)
{
    auto it = g_blocks.find(x);
    if (it == g_blocks.end() || it->second != nbytes) {
        std::fprintf(stderr, "test host: freebytes(%p, %zu) does not match a getbytes\n", x,
                     nbytes);
        std::abort();
    }
    g_live_bytes -= nbytes;
    g_blocks.erase(it);
    std::free(x);
}

void dsp_add(t_perfroutine f, int n, ...)
{
    g_chain.routine = f;
    ++g_chain.calls;
    g_chain.args.clear();
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; ++i)
        g_chain.args.push_back(va_arg(ap, t_int));
    va_end(ap);
}

} // extern "C"
