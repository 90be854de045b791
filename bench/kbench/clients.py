"""Reading the clients' outputs: wrk --latency and ab -k."""

import re
from dataclasses import dataclass

from .raw import ReportError


@dataclass
class WrkOutput:
    requests: int
    rps: float
    p90_us: float
    p99_us: float
    non2xx: int
    socket_errors: int  # connect + read + write + timeout (ab: its failed requests)
    read_errors: int
    # ab -k: answers after which the connection was not kept (ab reconnected).
    not_kept_alive: int = 0


_UNIT_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 6e7, "h": 3.6e9}


def _percentile_us(text, percent):
    """A line of wrk's "Latency Distribution" (printed with --latency), in µs, or None."""
    found = re.search(rf"^\s*{percent}%\s+([0-9.]+)(us|ms|s|m|h)\s*$", text, re.M)
    return float(found.group(1)) * _UNIT_US[found.group(2)] if found else None


def parse_wrk(text, name="wrk output"):
    """The numbers of one wrk --latency run."""
    requests = re.search(r"^\s*(\d+) requests in ", text, re.M)
    rps = re.search(r"^Requests/sec:\s+([0-9.]+)\s*$", text, re.M)
    p90, p99 = _percentile_us(text, 90), _percentile_us(text, 99)
    if not (requests and rps and p90 is not None and p99 is not None):
        raise ReportError(f"cannot read wrk's output in {name}")
    non2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       text)
    return WrkOutput(
        requests=int(requests.group(1)),
        rps=float(rps.group(1)),
        p90_us=p90,
        p99_us=p99,
        non2xx=int(non2xx.group(1)) if non2xx else 0,
        socket_errors=sum(int(n) for n in errors.groups()) if errors else 0,
        read_errors=int(errors.group(2)) if errors else 0,
    )


def parse_ab(text, name="ab output"):
    """The numbers of one ab run. ab's percentiles are whole milliseconds."""
    def field(label):
        found = re.search(rf"^{label}:\s+([0-9.]+)", text, re.M)
        return found.group(1) if found else None

    def percentile(percent):
        found = re.search(rf"^\s*{percent}%\s+(\d+)\b", text, re.M)
        return float(found.group(1)) * 1e3 if found else None

    requests, rps = field("Complete requests"), field("Requests per second")
    p90, p99 = percentile(90), percentile(99)
    if requests is None or rps is None or p90 is None or p99 is None:
        raise ReportError(f"cannot read ab's output in {name}")
    kept = field("Keep-Alive requests")
    requests = int(requests)
    return WrkOutput(
        requests=requests,
        rps=float(rps),
        p90_us=p90,
        p99_us=p99,
        non2xx=int(field("Non-2xx responses") or 0),
        socket_errors=int(field("Failed requests") or 0),
        read_errors=0,
        not_kept_alive=requests - int(kept or 0),
    )


def parse_client(text, name="client output"):
    """The numbers of one run of wrk or of ab, told apart by their output."""
    if text.startswith("This is ApacheBench") or re.search(r"^Complete requests:", text, re.M):
        return parse_ab(text, name)
    return parse_wrk(text, name)

