"""Stand-ins for the host's platform modules that the volume modules import."""
