# Runs Pd's own deken plugin's SHA-256 check on a package, as its
# "Install DEK file..." does before it unpacks anything, but in a plain
# tclsh: the few GUI commands the plugin needs to load are stand-ins that
# print what the plugin would show.
#
# Usage: tclsh deken_sha256_check.tcl <pd_deken.tcl> <package.dek>
# Prints the plugin's messages and "accepted" or "rejected"; exits 0 only
# when the plugin accepts the package's .sha256 file.
if {$argc != 2} {
    puts stderr "usage: tclsh deken_sha256_check.tcl <pd_deken.tcl> <package.dek>"
    exit 2
}
lassign $argv plugin dek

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
set result [::deken::verify_sha256_gui $dek $dek]
if {$result == 1} {
    puts "accepted"
    exit 0
}
puts "rejected ($result)"
exit 1
