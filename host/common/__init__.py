"""Stand-ins for the host's common modules that the volume modules import."""
