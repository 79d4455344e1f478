import QtQuick
import QtQuick.Layouts


// The start-up screen, shown until the language choice has loaded. English only: the language is
// not known yet.
Rectangle {
    id: root
    objectName: "bootstrapScreen"
    property string error: ""
    color: Theme.page

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        width: Math.min(420, root.width - 48)

        Spinner {
            objectName: "bootSpinner"
            visible: root.error.length === 0
            Layout.alignment: Qt.AlignHCenter
        }
        WarningTriangle {
            objectName: "bootWarning"
            visible: root.error.length > 0
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            objectName: "bootTitle"
            text: root.error.length === 0 ? "Starting Veltrio" : "Veltrio failed to start"
            color: Theme.text
            font.pixelSize: Theme.headingSize
            font.weight: Font.Medium
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            objectName: "bootError"
            visible: root.error.length > 0
            text: root.error
            color: Theme.faintText
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: 420
        }
    }
}
