# Runs Pd's own deken plugin's SHA-256 check on a package, as its
# "Install DEK file..." does before it unpacks anything, but in a plain
# tclsh: the few GUI commands the plugin needs to load are stand-ins that
# print what the plugin would show. Each platform given after the package
# (<os>-<cpu>-<float size>, as Darwin-arm64-32) must be one the plugin
# offers the package to, as a Pd of that platform sets it, from the
# package's file name, and a platform the name does not give must not be.
#
# Usage: tclsh deken_sha256_check.tcl <pd_deken.tcl> <package.dek> [<platform>...]
# Prints the plugin's messages and "accepted" or "rejected"; exits 0 only
# when the plugin accepts the package's .sha256 file and its platforms.
if {$argc < 2} {
    puts stderr "usage: tclsh deken_sha256_check.tcl <pd_deken.tcl> <package.dek> \[<platform>...\]"
    exit 2
}
set platforms [lassign $argv plugin dek]

# What Pd's GUI provides before it loads a plugin.
package provide pdwindow 0.1
package provide pd_menucommands 0.1
package provide pd_guiprefs 0.1
set ::current_plugin_loadpath [file dirname $plugin]
set ::sys_staticpath {}
proc _ {text} { return $text }
namespace eval ::pdwindow {
    proc post {message} { puts -nonewline "pd: $message" }
    proc debug {message} {}
    proc verbose {level message} { if {$level <= 0} { puts -nonewline "pd: $message" } }
    proc error {message} { puts -nonewline "pd error: $message" }
}
namespace eval ::pd_guiprefs {
    proc read {key} { return "" }
    proc write {key value} {}
}
namespace eval ::pd_menucommands {
    proc menu_openfile {path} {}
}
# No window is open; a dialog would ask whether to abort: the answer is yes.
proc winfo {what args} { return 0 }
proc update {args} {}
proc tk_messageBox {args} {
    puts "dialog: [dict get $args -message]"
    return abort
}

# The plugin ends by adding itself to the Help menu, which does not exist
# here; everything it defines is defined by then.
if {[catch {source $plugin} err]} {
    if {[info commands ::deken::verify_sha256_gui] eq ""} {
        puts stderr "could not load $plugin: $err"
        exit 2
    }
}
proc ::deken::statuspost {msg {tag info} {timeout 5000}} { puts "deken ($tag): $msg" }
set ::deken::verify_sha256 1

set dek [file normalize $dek]
lassign [::deken::utilities::parse_filename [file tail $dek]] name version archs
puts "deken reads [file tail $dek] as $name $version for: $archs"
set ::deken::searchtype libraries
set ::deken::userplatform {}
# Whether the plugin offers the package to a Pd of this platform.
proc offered {platform archs} {
    lassign [split $platform -] os cpu floatsize
    ::deken::set_platform $os $cpu 64 $floatsize
    return [::deken::architecture_match $archs]
}
foreach platform $platforms {
    if {![offered $platform $archs]} {
        puts "rejected (not offered to a Pd for $platform)"
        exit 1
    }
    puts "offered to a Pd for $platform"
}
# A platform no package here is for: a name the plugin could not split, it
# would offer to every Pd.
if {[llength $platforms] && [offered Darwin-ppc-32 $archs]} {
    puts "rejected (offered to a Pd for Darwin-ppc-32 too)"
    exit 1
}
set result [::deken::verify_sha256_gui $dek $dek]
if {$result == 1} {
    puts "accepted"
    exit 0
}
puts "rejected ($result)"
exit 1
