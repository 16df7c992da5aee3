// The agent's own help text: what `didaziv --help` prints (and its manual page
// is made from).
#pragma once

const char* AgentHelpText();
