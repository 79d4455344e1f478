import QtQuick
import QtQuick.Layouts
import Veltrio

// One notification: a bell, the title with its age on the right, and the body in up to 3 lines.
Item {
    id: row
    required property string title
    required property string body
    required property string age
    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 20

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.hairline
    }
    RowLayout {
        id: layout
        y: 10
        width: row.width
        spacing: 10
        TaskIcon {
            Layout.alignment: Qt.AlignTop
            width: 16; height: 16
            name: "bell"
            color: Theme.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 30
                    objectName: "notificationTitle"
                    elide: Text.ElideRight
                    // What a peer wrote is shown as it is, never read as markup.
                    textFormat: Text.PlainText
                    text: row.title
                    color: Theme.text
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "notificationAge"
                    text: row.age
                    color: Theme.faintText
                    font.pixelSize: 11
                }
            }
            Text {
                Layout.fillWidth: true
                objectName: "notificationBody"
                visible: row.body.length > 0
                textFormat: Text.PlainText
                text: row.body
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
            }
        }
    }
}
