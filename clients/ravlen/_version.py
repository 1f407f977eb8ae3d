# The version of RavlenCtrl this package comes with: the project's version in the top
# CMakeLists.txt (a test keeps the two the same).
__version__ = "1.0.0.10"
