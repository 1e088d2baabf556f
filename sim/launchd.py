import socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0norvale-sim-launchd"); s.listen(16)
while True:
    c, _ = s.accept(); c.close()
