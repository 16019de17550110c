"""The few ICU 72 character queries the generator needs, through ctypes."""
import ctypes

_lib = ctypes.CDLL("libicuuc.so.72")
_char_age = _lib.u_charAge_72
_char_type = _lib.u_charType_72
_to_upper = _lib.u_toupper_72
_to_lower = _lib.u_tolower_72
_to_title = _lib.u_totitle_72
_version = (ctypes.c_uint8 * 4)()

# ICU's general category numbers.
CATEGORY_NAMES = {1: "Lu", 2: "Ll", 3: "Lt", 4: "Lm", 5: "Lo", 9: "Nd"}


def age(cp):
    _char_age(cp, _version)
    return (_version[0], _version[1])


def category(cp):
    return CATEGORY_NAMES.get(_char_type(cp))


def to_upper(cp):
    return _to_upper(cp)


def to_lower(cp):
    return _to_lower(cp)


def to_title(cp):
    return _to_title(cp)
