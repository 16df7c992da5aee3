// Where our programs find one another and the agent's message directory.
//
// Nothing is looked up by a path compiled into a program: each one starts from
// the directory of its own executable (/proc/self/exe), so the build tree and
// an installed tree work alike wherever they lie. The build tree keeps every
// program in bin/ and the message directory in share/didaziv beside it; an
// installed tree keeps the programs people run in bin/, the agent and the
// device agent in libexec/didaziv/ and the message directory in
// share/didaziv (the relative steps between them come from the install
// layout the build was configured with).
#pragma once
#include <string>

namespace dz {

// The directory that holds the running executable; empty when it cannot be read.
std::string ProgramDir();

// Another of our programs ("didaziv", "dagent"): beside the running one, else in
// the installed libexec directory. Empty when neither holds it.
std::string FindCompanionProgram(const std::string& name);

// The agent's message directory (holding codec.cfg and nls/): the installed
// data directory, else the build tree's share/didaziv. Empty when neither holds it.
std::string FindMessageDir();

}  // namespace dz
