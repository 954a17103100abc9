"""corrivane: checks that an installation of vantelo works end to end."""
