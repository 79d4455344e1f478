import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "tasksPage"
    title: Strings.taskCenter !== undefined ? Strings.taskCenter : "Tasks"
    detail: Strings.localAiChecking
}
