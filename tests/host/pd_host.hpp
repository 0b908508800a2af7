// A small stand-in for the Pd host: it provides the Pd calls the library
// makes, records what the library asked for, and lets a test create objects,
// write their inlets and call their perform routines on vectors of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <m_pd.h>

namespace host {

// A method registered with class_addmethod under a selector other than "dsp".
struct MethodInfo {
    std::string selector;
    t_method fn = nullptr;
    std::vector<int> arg_types; // up to the closing 0
};

// What a class_new and the calls after it registered.
struct ClassInfo {
    std::string name;
    t_newmethod constructor = nullptr;
    t_method free_routine = nullptr;
    std::size_t size = 0;
    int flags = 0;
    std::vector<int> arg_types; // as passed to class_new, up to the closing 0
    t_method dsp = nullptr;
    std::vector<int> dsp_arg_types;
    int signalin_onset = -1; // -1: class_domainsignalin never called
    std::vector<MethodInfo> methods;

    // The method registered under this selector; null when there is none.
    const MethodInfo* method(const std::string& selector) const;
};

// The version of Pd the host stands in for, as sys_getversion answers it.
struct PdVersion {
    int major, minor, bugfix;
    bool operator==(const PdVersion& o) const
    {
        return major == o.major && minor == o.minor && bugfix == o.bugfix;
    }
};
// Debian 12's Pd, which has no multichannel signals.
constexpr PdVersion PD_0_53{0, 53, 1};
// A Pd with multichannel signals.
constexpr PdVersion PD_0_55{0, 55, 2};

// The floating-point mode the host runs the library's code in. Pd built with
// -ffast-math (Debian's) runs with flush-to-zero and denormals-are-zero set
// for the whole process; Windows Pd runs with IEEE's default. The host sets
// the mode around each call into the library (setup, constructors, methods,
// "dsp" methods, perform and free routines) and restores it afterwards, so
// that the tests' own arithmetic and the reference models always run with
// IEEE's default. It starts as the environment variable
// QUILLMOSS_HOST_FLOAT_MODE says: "flush", or "ieee" (the default).
enum class FloatMode { ieee, flush };
void set_float_mode(FloatMode mode);
FloatMode float_mode();

// Sets the calling thread's mode until the object goes, then restores the
// one before; a mode of ieee leaves the processor as it is.
class FloatModeScope {
  public:
    explicit FloatModeScope(FloatMode mode);
    ~FloatModeScope();
    FloatModeScope(const FloatModeScope&) = delete;
    FloatModeScope& operator=(const FloatModeScope&) = delete;

  private:
    unsigned long long saved_;
    bool set_;
};

// Loads the library into the host as a Pd of this version: calls
// Quillmoss_setup when the library is not loaded yet, or was loaded as
// another version (then as if into a fresh Pd: what earlier loads
// registered and posted is forgotten; objects of theirs must be gone).
void load_library(PdVersion version = PD_0_53);

// Lines the library posted since it was loaded, in order; errors posted
// with pd_error, with the object they name.
const std::vector<std::string>& posts();
struct ErrorPost {
    const void* object;
    std::string text;
};
const std::vector<ErrorPost>& errors();
void clear_errors();

// Classes the last load registered, in order.
std::vector<ClassInfo> classes();
const ClassInfo* find_class(const std::string& name);

// Argument types a class_addcreator registered under this name, up to the
// closing 0; null when no creator has that name.
const std::vector<int>* creator_arg_types(const std::string& name);

// Bytes the library holds from getbytes right now.
std::size_t live_bytes();
// What the library holds of the host right now: getbytes blocks and their
// bytes, records from pd_new, and the inlets and outlets made on them.
struct Live {
    std::size_t bytes, blocks, records, inlets, outlets;
    bool operator==(const Live& o) const
    {
        return bytes == o.bytes && blocks == o.blocks && records == o.records &&
               inlets == o.inlets && outlets == o.outlets;
    }
};
Live live();
// Number of getbytes calls that are still to succeed before every further one
// fails; negative means never fail.
void fail_getbytes_after(int successes);
// getbytes calls that failed since the last fail_getbytes_after: the lines
// "pd: getbytes() failed -- out of memory" a Pd would have printed.
std::size_t getbytes_failures();

// One object of a class, created through its constructor as the host would.
class Object {
  public:
    // Leaves the object null when the constructor returned null.
    Object(const std::string& class_name, t_float arg = 0);
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    bool created() const { return x_ != nullptr; }
    // The class the constructor made the object of; null when not created.
    const ClassInfo* object_class() const { return cls_; }
    template <typename Record> Record* record() const { return reinterpret_cast<Record*>(x_); }

    // Number of float inlets made with floatinlet_new, and outlets.
    std::size_t float_inlets() const;
    std::size_t signal_outlets() const;

    // Sends a float to an inlet: 0 is the main signal inlet (stored in the
    // field the class declared), 1 and on the float inlets left to right.
    void send_float(std::size_t inlet, t_float value);

    // Sends a message without arguments to the left inlet, as a message box
    // holding only the selector would; returns false, as Pd prints "no
    // method for ...", when the class has no method of that name.
    bool send(const std::string& selector);

    // Runs the "dsp" method with signals on these vectors and then the
    // perform routine it added, once, with block length n. With nchans
    // channels each vector holds nchans runs of n samples, one per channel.
    // The vectors may be the same. Returns false if the perform routine did
    // not return the position just after its arguments. With nchans 0 (a
    // signal of no channels, whose vectors hold nothing) the method must
    // give its output no channels and add no routine: false if it did not.
    bool perform(const t_sample* in, t_sample* out, t_int n, int nchans = 1);

    // Convenience: processes in[] in blocks of block_len (the last block may
    // be shorter) into separate vectors, or in place when in_place is set.
    std::vector<t_sample> run(const std::vector<t_sample>& in, std::size_t block_len,
                              bool in_place = false);

    // Runs the "dsp" method once on these vectors and returns the perform
    // routine with the argument vector it added, for callers that run many
    // blocks on the same vectors (the benchmarks). Empty if the method did
    // not add exactly one routine, or, for a signal of more than one
    // channel, if the class does not take multichannel signals (Pd then
    // refuses to call the method) or the method did not give its output
    // nchans channels on out. With nchans 0 it is empty too, and
    // added_nothing says whether the method did as it must for a signal of
    // no channels: gave its output none and added no routine.
    struct Perform {
        t_perfroutine routine = nullptr;
        std::vector<t_int> w;
        bool added_nothing = false;
        t_int* operator()();
    };
    Perform dsp(const t_sample* in, t_sample* out, t_int n, int nchans = 1);

  private:
    t_object* x_ = nullptr;
    const ClassInfo* cls_ = nullptr;
};

} // namespace host
