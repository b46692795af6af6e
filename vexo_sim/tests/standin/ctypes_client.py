"""A client of the Vexo client library as a Python provisioning script
loads it, with ctypes: by the path given, or else by the name that
ctypes.util.find_library gives for MoVexoDll. It opens a port, asks for the
local address, writes one value and closes the port; status 0 when all four
calls succeeded."""
import ctypes
import ctypes.util
import sys


class Address(ctypes.Structure):
    _fields_ = [("net_id", ctypes.c_uint8 * 6), ("port", ctypes.c_uint16)]


name = sys.argv[1] if len(sys.argv) > 1 else ctypes.util.find_library("MoVexoDll")
if not name:
    sys.exit("ctypes_client: ctypes.util.find_library finds no MoVexoDll")
library = ctypes.CDLL(name)
# One binary value: key, name and type 3, then the data.
record = b"SOFTWARE\\Dry\0Run\0\3\0\0\0abc"
port = library.VexoPortOpenEx()
if not port:
    sys.exit(1)
address = Address()
ok = library.VexoGetLocalAddressEx(port, ctypes.byref(address)) == 0
address.port = 10000
ok = library.VexoSyncWriteReqEx(port, ctypes.byref(address), 200, 0, len(record), record) == 0 and ok
ok = library.VexoPortCloseEx(port) == 0 and ok
sys.exit(0 if ok else 1)
