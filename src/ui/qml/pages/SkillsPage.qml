import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "skillsPage"
    title: Strings.navSkills !== undefined ? Strings.navSkills : "Skills"
    detail: Strings.localAiChecking
}
