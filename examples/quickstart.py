"""A first look at vornix."""
import vornix

print("vornix", vornix.get_version())
