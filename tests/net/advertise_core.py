"""Advertises one Core by DNS-SD until standard input closes; writes the ready file once announced."""
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main() -> None:
    ready_file, instance, core_id, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        "_mirovex._tcp.local.",
        f"{instance}._mirovex._tcp.local.",
        port=port,
        properties={"id": core_id, "version": "1"},
        server="core-host.local.",
        addresses=[socket.inet_pton(socket.AF_INET6, "fe80::2"), socket.inet_aton("192.168.0.7")],
    )
    zc.register_service(info)
    with open(ready_file, "w") as f:
        f.write("ready")
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()
