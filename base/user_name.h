// The name of the account running the process.
#ifndef BASE_USER_NAME_H_
#define BASE_USER_NAME_H_

#include <string>

// The account name; "" (after a raw WARNING "UserName(), name too long")
// when it cannot be had or is 256 characters or longer.
std::string UserName();

#endif  // BASE_USER_NAME_H_
