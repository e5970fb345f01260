#pragma once

// Windows drops synthetic input sent to a window whose program runs with more rights than the sender
// (an administrator's window while Ondel runs as the user), and says nothing: the paste would simply not
// happen. These tell beforehand, from the two processes' access tokens.
namespace win_elevation {

enum class Rights {
    ORDINARY,
    ELEVATED, // runs as administrator
    HIGHER,   // the system refused to let us look: it runs with more rights than we have
    UNKNOWN,  // the process is gone, or the question failed otherwise
};

// The questions to the system, behind a seam so that the decision can be tested with made-up answers.
class TokenQuery {
public:
    virtual ~TokenQuery() = default;
    virtual Rights own() = 0;
    virtual Rights of_process(unsigned long process_id) = 0;
};

// OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION), OpenProcessToken and TokenElevation.
TokenQuery& system_token_query();

// Whether the program's synthetic keys reach a window of process `process_id` (0: not known, and the
// keys are sent as before).
bool keys_reach(TokenQuery& query, unsigned long process_id);

} // namespace win_elevation
