# SPDX-License-Identifier: MIT
"""ZuroControl Settings: choose the engine's filter and manage filter packages.

:mod:`.viewmodel` holds what the window shows and does and needs no display;
:mod:`.window` and :mod:`.app` are the GTK 4 / libadwaita user interface.
"""

APPLICATION_ID = "org.zurocontrol.Settings"
__version__ = "1.0.0"
