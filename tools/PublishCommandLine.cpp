/*
 * Turns the command line into one of four commands: a publish run, keygen, upload or a keys
 * action. Each parser returns either the filled command or an exit code: 0 after printing the
 * usage text for --help or -h, or 2 after printing a usage error to stderr. Parsing steps throw
 * UsageError, and each parser catches it at its end, so the first bad argument stops the parse.
 * Publish options that take a value go through a table of setters and the valueless ones through
 * ApplyFlag. Keys actions check each option against space-padded lists kept per action.
 */
#include "PublishCommandLine.h"

#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "http/RateText.h"

namespace kestrune {
namespace {

// Printed to stdout by every parser when --help or -h appears anywhere among its arguments. The
// raw string keeps its line breaks as written and ends with a newline, so it is written with no
// separator after it.
constexpr const char* kUsage =
    R"(Usage: kestrune-publish RELEASE_DIR OUT_DIR --base-url URL [options]
       kestrune-publish keygen [--unencrypted | --passphrase-file FILE] PUBLIC_FILE SECRET_FILE
       kestrune-publish upload OUT_DIR REMOTE...
       kestrune-publish keys ACTION OUT_DIR [options]   (below)

Writes the patch set of the game files in RELEASE_DIR to OUT_DIR, ready for a static
web server that serves OUT_DIR at URL:
  OUT_DIR/files/NAME.lzma     each file, LZMA-compressed, sub-folders mirrored
  OUT_DIR/patchlist.xml       the patch list of the Start and Update buttons
  OUT_DIR/criticalpatchlist.xml  the critical patch list of the launcher's start-up
  OUT_DIR/pts/Settings.xml    the launcher's settings, pointing at the above
Both lists name the same files; --critical or --normal writes only one of them.
Point the launcher's settings host at the server (KESTRUNE_SETTINGS_HOST=HOST:PORT).

Runs are incremental: files whose CRC-32, size and SHA-256 match a previous patch
list, and whose .lzma still has the listed packed size, are not packed again, and
outputs whose content would not change are not rewritten.
Files gone from the release are dropped from files/ unless a list left alone names them.

Options:
  --base-url URL             where OUT_DIR is served, http:// or https:// (required)
  --critical                 write only criticalpatchlist.xml
  --normal                   write only patchlist.xml
  --dry-run                  print what would be packed, kept and dropped; write nothing
  -0 .. -9                   compression preset (default -6)
  --version N                newest launcher version, 0 or more (default 1: no self-update)
  --critical-version N       stored by the launcher after a critical update, 0 or more
                             (default 1)
  --updater-url URL          the new launcher executable, http:// or https://
                             (default URL/KestruneUpdater.exe)
  --updater FILE             the new launcher: Settings.xml gets its SHA-256 as
                             updaterSHA256, which the launcher requires of the download;
                             copied to OUT_DIR/KestruneUpdater.exe unless --updater-url
                             points elsewhere (then only hashed: upload that same file)
  --auto-start-client BOOL   start the client after a critical update (default false)
  --double-run-check BOOL    allow only one running launcher (default false)
  --close-after-start BOOL   close the launcher once the client starts (default false)
  --parallel-downloads N     Settings.xml asks the launcher for N transfers at once,
                             1..16 (default: none asked, the launcher takes 4)
  --max-rate RATE            Settings.xml suggests a download rate cap (5M, 800k: bytes
                             per second; 0: none) to players who chose none of their own
  --jobs N                   packing threads (default: one per core)
  --delta-from DIR           an earlier release folder (repeatable): each file that differs
                             from its namesake there also gets OUT_DIR/files/NAME.CRC.zst,
                             the new file as a Zstandard delta from the old one (CRC the
                             old file's CRC-32), kept when below half of its .lzma; the
                             lists name it, and launchers at that release fetch it instead
  --delta-releases N         0..8 (default 0): each file that changed since the last
                             publish also gets OUT_DIR/files/NAME.CRC.zst from the version
                             it replaces, decoded from its .lzma there (no earlier release
                             folder needed), and the earlier deltas of the file become
                             steps, NAME.FROM.TO.zst, kept while they lead to the new
                             version in at most N fetches; launchers take the cheapest
                             route: a delta, a chain of steps or the whole .lzma
  --mirror URL               another place that serves a copy of OUT_DIR at URL, http://
                             or https:// (repeatable, at most 8): Settings.xml lists it as
                             a mirror, and launchers fetch a file or a patch list there
                             when the places before it fail (or are slower)
  --preload                  publish RELEASE_DIR as the pre-load of the release OUT_DIR
                             holds (refused when it holds none): OUT_DIR/preload/ gets
                             its lists and files/ (what changed since the current
                             release, with deltas from it); Settings.xml announces it
                             as preloadPatchlistURL and preloadPatchListFolder beside
                             the current lists, which stay as they are (a signed run
                             signs them again with its serial). Launchers that are up
                             to date fetch and stage it in the background. A later
                             run without --preload takes the pre-load's .lzma files
                             and deltas where the content is the same, and removes
                             OUT_DIR/preload
  --file-by-file-when-short  Settings.xml lets a launcher that lacks the room to stage
                             all changed files at once install them file by file
                             (default: it does not, and says how much room it needs)
  --sign SECRET_FILE         sign with this minisign secret key: writes FILE.minisig
                             beside patchlist.xml, criticalpatchlist.xml (the lists
                             written) and pts/Settings.xml, and with --updater the
                             launcher's: OUT_DIR/KestruneUpdater.exe.minisig, or, when
                             --updater-url points elsewhere, OUT_DIR/NAME.minisig (NAME
                             the URL's last part), to be uploaded beside the launcher,
                             at the updater URL + ".minisig". All signatures of a run
                             carry one new release serial, one above the last, kept in
                             OUT_DIR/.kestrune-serial ("file:NAME serial:N time:T")
  --passphrase-file FILE     the secret key's passphrase is the first line of FILE
  --allow-no-updater         publish a --version above 1 without a launcher to serve:
                             no --updater FILE, and none from an earlier run in OUT_DIR
                             (signed by this key, in a signed run)
  --allow-unsigned           publish without --sign over a signed OUT_DIR
  --allow-serial-reset       sign with a serial below the one of the served
                             OUT_DIR/pts/Settings.xml.minisig
  --allow-case-collision     publish names that differ only in letter case (one file
                             or folder on Windows)
  --help                     this text
BOOL is true/false, yes/no or 1/0.

keygen writes a new key pair that minisign reads too: the public key (PUBLIC_FILE, by
convention NAME.pub) and the secret key (SECRET_FILE, NAME.key, readable by you alone),
and prints the line to build the launcher with (-DKESTRUNE_PUBLIC_KEY=...). It never
overwrites a file. The secret key is encrypted with a passphrase unless --unencrypted
(for a CI secret store) is given.
The passphrase (for keygen and for --sign with an encrypted key) is the first line of
--passphrase-file FILE, else the value of KESTRUNE_SIGN_PASSPHRASE, else asked at the
terminal without echo (keygen asks twice).
Writing only one list warns when OUT_DIR lacks the other, which Settings.xml names.
A run (and a dry run alike) refuses what would strand players unless the --allow-...
option above says you mean it, and then warns: a version announced with no launcher
to serve, an unsigned run over a signed OUT_DIR, a serial below the served one, names
that differ only in letter case. It warns when the base URL differs from the previous
publish's, and when a --delta-from folder holds none of the release's files.
upload copies the patch set in OUT_DIR with rclone (Debian package rclone) to each REMOTE,
one per place that serves it: an rclone remote (name:bucket/path, or a connection string
such as :webdav,url='https://host/dav':) or a local folder. So that a launcher starting
meanwhile never meets a list naming a missing file, it goes in steps, each on every
REMOTE before the next: the keys documents (pts/keys/, then pts/keys.xml), when
OUT_DIR holds any, files/ (the new and changed, nothing deleted), the lists, the
new launcher, pts/Settings.xml, and then the deletion of what no list in OUT_DIR names
under files/ (and of the remote preload/ once OUT_DIR, which had one, has none). With a
pre-load in OUT_DIR: preload/files/, the pre-load's lists, the current lists' signatures,
the new launcher, pts/Settings.xml, and the deletion of what no pre-load list names under
preload/files/. Each document outside files/ goes up under a temporary name and is moved
over its own, each .minisig right after its file; everything is sent with
Cache-Control: no-cache, which buckets keep and serve. A failed step stops the upload
(exit code 1, naming the step and REMOTE) with what players see still consistent; the
same command again finishes it, sending only what is not there yet.
keys keeps the keys documents in OUT_DIR that launchers built with root keys
(-DKESTRUNE_ROOT_KEYS, -DKESTRUNE_ROOT_THRESHOLD) fetch before the settings: which
signing keys may sign releases, until when, and which roots vouch for the next
document. Each action makes document N+1 from the newest, N, signs it with every
--sign-with key, and writes OUT_DIR/pts/keys/N+1.xml and a copy as pts/keys.xml,
each with a .minisig of one signature per root:
  keys init OUT_DIR --root FILE.pub ... --threshold N --signing-key FILE.pub ...
            [--expires DATE] [--key-expires DATE] --sign-with FILE.key ...
      the first document (none may be there); prints the launcher's build options
  keys add OUT_DIR --signing-key FILE.pub [--key-expires DATE] [--expires DATE]
            --sign-with FILE.key ...
  keys revoke OUT_DIR --signing-key FILE.pub [--expires DATE] --sign-with FILE.key ...
      never the last signing key: add its successor first
  keys rotate-root OUT_DIR --root FILE.pub ... --threshold N [--expires DATE]
            --sign-with FILE.key ...
      new roots and threshold: sign with the threshold of the old roots and of the new
  keys renew OUT_DIR [--expires DATE] [--signing-key FILE.pub --key-expires DATE]
            --sign-with FILE.key ...
  keys show OUT_DIR
      the newest document: serial, expiry, roots, threshold, signing keys and ids
DATE is YYYY-MM-DD, UTC; --expires (the document's) and --key-expires (the signing
keys given) default to a year from today. --root and --signing-key take public keys
(keygen's PUBLIC_FILE), --sign-with the secret keys of roots, each opened with the
passphrase of --passphrase-file FILE or KESTRUNE_SIGN_PASSPHRASE, else asked per key.
A document is refused, and nothing written, unless the signatures meet the threshold
of the newest document's roots and of its own, when a --sign-with key is no root of
either, an expiry is not after today, no signing key stays valid, a key is listed
twice, the threshold is 0 or above the roots, and (but for init) when OUT_DIR holds
no keys documents, or ones that do not verify as a chain from pts/keys/1.xml.
A signed publish run into an OUT_DIR with pts/keys.xml refuses a --sign key that is
not a signing key there, or expired, and warns when the key or the document expires
within 30 days.
Exit code 0 on success; 1 on failure, naming every refused path (a name the launcher
cannot handle, with the character or rule that refuses it; an unreadable file or
folder) and every refusal above; 2 on bad usage (options, URLs, negative
versions, a release and output folder that are the same or one inside the other, no
passphrase to be had; for upload, an OUT_DIR that is no patch set, no REMOTE).
)";

// Carries the message for a bad command line. Thrown by the helpers and setters below and caught
// only in the Parse*Command functions, which turn it into exit code 2. It does not derive from
// std::exception, so a catch of std::exception would not take it.
struct UsageError {
  std::string text;
};

// Accepts exactly six spellings and is case-sensitive: "True" or "on" is refused with the option
// named in the message.
bool ParseBool(const std::string& option, const std::string& value) {
  if (value == "true" || value == "yes" || value == "1") return true;
  if (value == "false" || value == "no" || value == "0") return false;
  throw UsageError{option + " takes true or false, not \"" + value + "\""};
}

// Requires stoi to consume the whole value. For "8x", stoi returns 8 with used 1, which differs
// from the size 2, so the usage error below follows. A leading sign is accepted, and so are
// negative numbers, which callers range-check only where they need to.
int ParseInt(const std::string& option, const std::string& value) {
  try {
    std::size_t used = 0;
    // Neither a leading space nor a leading '+' is refused here: stoi accepts both and counts them
    // in `used`.
    const int n = std::stoi(value, &used);
    if (used == value.size()) return n;
  } catch (const std::logic_error&) {
    // std::stoi's invalid_argument and out_of_range: the usage error below says which option.
  }
  throw UsageError{option + " takes a number, not \"" + value + "\""};
}

// Prefixes the program name, adds a pointer to --help, and returns 2, the exit code the usage text
// gives for bad usage.
int UsageFailure(const UsageError& error) {
  std::cerr << "kestrune-publish: " << error.text << "\n(kestrune-publish --help explains)\n";
  return 2;
}

// What each option that takes a value does with it.
using ValueSetter = void (*)(PublishCommand& command, const std::string& option,
                             const std::string& value);
// Maps each valued option to a captureless lambda; such a lambda converts to the ValueSetter
// function pointer. --delta-from and --mirror push_back, so they are repeatable. Every other
// option overwrites its field, so its last occurrence wins. The ranges the usage text states
// (1..16 transfers, 0..8 delta releases, at most 8 mirrors) are not checked in this table.
const std::map<std::string, ValueSetter, std::less<>> kValuedOptions = {
    {"--base-url",
     [](PublishCommand& c, const std::string&, const std::string& v) { c.options.baseUrl = v; }},
    {"--version", [](PublishCommand& c, const std::string& o,
                     const std::string& v) { c.options.version = ParseInt(o, v); }},
    {"--critical-version",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       c.options.criticalVersion = ParseInt(o, v);
     }},
    {"--updater-url",
     [](PublishCommand& c, const std::string&, const std::string& v) { c.options.updaterUrl = v; }},
    {"--updater", [](PublishCommand& c, const std::string&,
                     const std::string& v) { c.options.updaterFile = v; }},
    {"--auto-start-client",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       c.options.autoStartClient = ParseBool(o, v);
     }},
    {"--double-run-check",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       c.options.doubleRunCheck = ParseBool(o, v);
     }},
    {"--close-after-start",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       c.options.closeUpdaterAfterStartinGame = ParseBool(o, v);
     }},
    {"--parallel-downloads",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       c.options.parallelDownloads = ParseInt(o, v);
     }},
    {"--max-rate",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       // Only ParseRate's std::invalid_argument becomes a usage error naming the option. The
       // parser catches nothing but UsageError, so any other exception leaves it.
       try {
         c.options.maxRate = http::ParseRate(v);
       } catch (const std::invalid_argument& e) {
         throw UsageError{o + ": " + e.what()};
       }
     }},
    {"--jobs",
     [](PublishCommand& c, const std::string& o, const std::string& v) {
       // Checked before the cast to unsigned, so "0" or "-2" is refused instead of wrapping round.
       // A value starting with '-' still reaches this point, because the parser consumes the next
       // argument whatever it looks like.
       const int jobs = ParseInt(o, v);
       if (jobs < 1) throw UsageError{"--jobs takes a positive number"};
       c.options.jobs = static_cast<unsigned>(jobs);
     }},
    {"--delta-from", [](PublishCommand& c, const std::string&,
                        const std::string& v) { c.options.deltaFrom.push_back(v); }},
    {"--delta-releases", [](PublishCommand& c, const std::string& o,
                            const std::string& v) { c.options.deltaReleases = ParseInt(o, v); }},
    {"--mirror", [](PublishCommand& c, const std::string&,
                    const std::string& v) { c.options.mirrors.push_back(v); }},
    {"--sign",
     [](PublishCommand& c, const std::string&, const std::string& v) { c.signKeyFile = v; }},
    {"--passphrase-file",
     [](PublishCommand& c, const std::string&, const std::string& v) { c.passphraseFile = v; }},
};

// Applies an option that takes no value; false when `arg` is none.
bool ApplyFlag(const std::string& arg, PublishOptions& options) {
  // Either flag may repeat (for example "--critical --critical" passes), but once one has narrowed
  // `lists` away from Both, the other throws.
  if (arg == "--critical" || arg == "--normal") {
    const auto only = arg == "--critical" ? PatchLists::CriticalOnly : PatchLists::NormalOnly;
    if (options.lists != PatchLists::Both && options.lists != only) {
      throw UsageError{"--critical and --normal exclude each other (give neither for both lists)"};
    }
    options.lists = only;
  } else if (arg == "--dry-run") {
    options.dryRun = true;
  } else if (arg == "--preload") {
    options.preload = true;
  } else if (arg == "--file-by-file-when-short") {
    options.fileByFileWhenShort = true;
  } else if (arg == "--allow-no-updater") {
    options.allow.noUpdater = true;
  } else if (arg == "--allow-unsigned") {
    options.allow.unsignedOverSigned = true;
  } else if (arg == "--allow-serial-reset") {
    options.allow.serialReset = true;
  } else if (arg == "--allow-case-collision") {
    options.allow.caseCollision = true;
  } else if (arg.size() == 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') {
    options.preset = arg[1] - '0';
  } else {
    return false;
  }
  return true;
}

// What each keys action takes: its options, and those it needs, each with a space either side.
struct KeysActionRules {
  // Matched exactly against argv[2]. `options` is the set the action accepts, and `needs` the
  // subset it requires. Both are padded with spaces so a search for " --x " cannot match inside a
  // longer name.
  std::string_view name;
  KeysAction action;
  std::string_view options;
  std::string_view needs;
};

// The `needs` lists may name only --root, --threshold, --signing-key and --sign-with, the four
// options GivenOptions reports; any other name there could never be satisfied. show accepts only "
// ", so it refuses every argument that starts with '-'.
constexpr KeysActionRules kKeysActions[] = {
    {"init", KeysAction::Init,
     " --root --threshold --signing-key --expires --key-expires --sign-with --passphrase-file ",
     " --root --threshold --signing-key --sign-with "},
    {"add", KeysAction::Add,
     " --signing-key --key-expires --expires --sign-with --passphrase-file ",
     " --signing-key --sign-with "},
    {"revoke", KeysAction::Revoke, " --signing-key --expires --sign-with --passphrase-file ",
     " --signing-key --sign-with "},
    {"rotate-root", KeysAction::RotateRoot,
     " --root --threshold --expires --sign-with --passphrase-file ",
     " --root --threshold --sign-with "},
    {"renew", KeysAction::Renew,
     " --expires --signing-key --key-expires --sign-with --passphrase-file ", " --sign-with "},
    {"show", KeysAction::Show, " ", " "},
};

// Turns the std::invalid_argument from ParseKeysDate into a usage error that names the option and
// the expected format.
std::int64_t ParseDate(const std::string& option, const std::string& value) {
  try {
    return ParseKeysDate(value);
  } catch (const std::invalid_argument&) {
    throw UsageError{option + " takes a date YYYY-MM-DD (UTC), not \"" + value + "\""};
  }
}

// Called only after the option has matched the action's `options` list, so the final branch can
// only be --passphrase-file. --root, --signing-key and --sign-with accumulate across repeats; the
// other options overwrite.
void SetKeysOption(KeysCommand& c, const std::string& option, const std::string& value) {
  if (option == "--root") {
    c.rootFiles.push_back(value);
  } else if (option == "--threshold") {
    // Negative numbers are refused here. Zero is not refused here, and no comparison with the
    // number of roots happens here either.
    const int threshold = ParseInt(option, value);
    if (threshold < 0) throw UsageError{"--threshold takes a number of roots"};
    c.threshold = static_cast<std::size_t>(threshold);
  } else if (option == "--signing-key") {
    c.signingKeyFiles.push_back(value);
  } else if (option == "--expires") {
    c.expires = ParseDate(option, value);
  } else if (option == "--key-expires") {
    c.keyExpires = ParseDate(option, value);
  } else if (option == "--sign-with") {
    c.signWith.push_back(value);
  } else {
    c.passphraseFile = value;
  }
}

// The options a parsed keys command line gave, each with a space either side.
std::string GivenOptions(const KeysCommand& c) {
  std::string given = " ";
  if (!c.rootFiles.empty()) given += "--root ";
  // The test is the field's own truth value, so a threshold that tests false counts as not given.
  if (c.threshold) given += "--threshold ";
  if (!c.signingKeyFiles.empty()) given += "--signing-key ";
  if (!c.signWith.empty()) given += "--sign-with ";
  return given;
}

}  // namespace

// argv[1] is the subcommand word and argv[2] the action. With two or fewer arguments the name is
// empty and is refused below as an unknown action.
std::variant<KeysCommand, int> ParseKeysCommand(int argc, char** argv) {
  KeysCommand command;
  try {
    const std::string name = argc > 2 ? argv[2] : "";
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      return 0;
    }
    const KeysActionRules* rules = nullptr;
    for (const KeysActionRules& r : kKeysActions) {
      if (r.name == name) rules = &r;
    }
    if (rules == nullptr) {
      throw UsageError{"keys takes init, add, revoke, rotate-root, renew or show, not \"" + name +
                       "\""};
    }
    command.action = rules->action;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      }
      // Any argument of two or more characters starting with '-' is an option and must take a
      // value. A lone "-" falls through and is treated as OUT_DIR.
      if (arg.size() > 1 && arg[0] == '-') {
        if (rules->options.find(" " + arg + " ") == std::string_view::npos) {
          throw UsageError{"keys " + name + " does not take " + arg};
        }
        // The value is consumed with ++i, so it may itself begin with '-' and still not be parsed
        // as an option.
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        SetKeysOption(command, arg, argv[++i]);
      } else if (command.outDir.empty()) {
        command.outDir = arg;
      } else {
        throw UsageError{"keys " + name + " takes one OUT_DIR, not also \"" + arg + "\""};
      }
    }
    if (command.outDir.empty()) throw UsageError{"keys " + name + " needs OUT_DIR"};
    const std::string given = GivenOptions(command);
    // Walks the space-separated names in `needs` from just past the leading space. For "
    // --signing-key --sign-with " (27 characters), `at` 1 finds the space at 14, giving
    // "--signing-key"; `at` 15 finds the space at 26, giving "--sign-with"; `at` becomes 27, the
    // size, and the loop ends. For show, `needs` is " " and the loop does not run.
    for (std::size_t at = 1; at < rules->needs.size();) {
      const std::size_t end = rules->needs.find(' ', at);
      const std::string option(rules->needs.substr(at, end - at));
      if (given.find(" " + option + " ") == std::string::npos) {
        throw UsageError{"keys " + name + " needs " + option};
      }
      at = end + 1;
    }
    // add, revoke and renew take at most one --signing-key; init takes several.
    const bool oneKey = command.action == KeysAction::Add || command.action == KeysAction::Revoke ||
                        command.action == KeysAction::Renew;
    if (oneKey && command.signingKeyFiles.size() > 1) {
      throw UsageError{"keys " + name + " takes one --signing-key"};
    }
    // The two sides differ exactly when one of the pair was given without the other. --signing-key
    // alone gives false != true and is refused; both, or neither, pass.
    if (command.action == KeysAction::Renew &&
        command.signingKeyFiles.empty() != !command.keyExpires) {
      throw UsageError{"keys renew takes --signing-key and --key-expires together"};
    }
  } catch (const UsageError& error) {
    return UsageFailure(error);
  }
  return command;
}

// Unlike the other parsers, this one starts at argv[1], so any word that is no option counts as
// positional. Valued options are looked up before flags, so an option name is never taken as a
// positional argument.
std::variant<PublishCommand, int> ParsePublishCommand(int argc, char** argv) {
  PublishCommand command;
  try {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      }
      if (const auto valued = kValuedOptions.find(arg); valued != kValuedOptions.end()) {
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        valued->second(command, arg, argv[++i]);
      } else if (!ApplyFlag(arg, command.options)) {
        if (arg.size() > 1 && arg[0] == '-') throw UsageError{"unknown option " + arg};
        positional.push_back(arg);
      }
    }
    // Exactly two positional arguments are required. This check comes before the --base-url check,
    // so a run missing both reports the folders first.
    if (positional.size() != 2) throw UsageError{"RELEASE_DIR and OUT_DIR are needed"};
    // --passphrase-file only makes sense for opening the --sign key, so giving it without --sign
    // is refused instead of ignored.
    if (!command.passphraseFile.empty() && command.signKeyFile.empty()) {
      throw UsageError{"--passphrase-file is for --sign"};
    }
    if (command.options.baseUrl.empty()) throw UsageError{"--base-url is needed"};
    command.options.releaseDir = positional[0];
    command.options.outDir = positional[1];
  } catch (const UsageError& error) {
    return UsageFailure(error);
  }
  return command;
}

// Skips argv[1], the subcommand word. --help returns 0 as soon as it is seen, before the arguments
// after it are checked.
std::variant<KeygenCommand, int> ParseKeygenCommand(int argc, char** argv) {
  KeygenCommand command;
  try {
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (arg == "--unencrypted") {
        command.unencrypted = true;
      } else if (arg == "--passphrase-file") {
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        command.passphraseFile = argv[++i];
      } else if (arg.size() > 1 && arg[0] == '-') {
        throw UsageError{"unknown option " + arg};
      } else {
        positional.push_back(arg);
      }
    }
    if (positional.size() != 2) throw UsageError{"keygen needs PUBLIC_FILE and SECRET_FILE"};
    // --unencrypted writes the secret key without a passphrase, so a passphrase file alongside it
    // is refused as contradictory.
    if (command.unencrypted && !command.passphraseFile.empty()) {
      throw UsageError{"--unencrypted and --passphrase-file exclude each other"};
    }
    command.publicFile = positional[0];
    command.secretFile = positional[1];
  } catch (const UsageError& error) {
    return UsageFailure(error);
  }
  return command;
}

// The first argument that is no option becomes OUT_DIR, and every later one a REMOTE. With no
// arguments, or only OUT_DIR, `remotes` is empty and the one message covers both cases. Whether
// OUT_DIR holds a patch set is not checked here.
std::variant<UploadCommand, int> ParseUploadCommand(int argc, char** argv) {
  UploadCommand command;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      }
      // upload takes no options besides --help, so any argument of two or more characters starting
      // with '-' is refused.
      if (arg.size() > 1 && arg[0] == '-') throw UsageError{"unknown option " + arg};
      if (command.outDir.empty()) {
        command.outDir = arg;
      } else {
        command.remotes.push_back(arg);
      }
    }
    if (command.remotes.empty()) throw UsageError{"upload needs OUT_DIR and at least one REMOTE"};
  } catch (const UsageError& error) {
    return UsageFailure(error);
  }
  return command;
}

}  // namespace kestrune
