import QtQuick
import QtQuick.Layouts
import Veltrio.Core

// The navigation shell: a sidebar and the current page. Pages are filled in as they are built.
Rectangle {
    id: root
    objectName: "shell"
    color: Theme.page

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sidebar"
            color: Theme.sidebar
            Layout.fillHeight: true
            Layout.preferredWidth: 220
            Rectangle {
                anchors.right: parent.right
                width: 1; height: parent.height
                color: Theme.hairline
            }
            Text {
                objectName: "sidebarTitle"
                x: 20; y: 24
                width: parent.width - 40
                elide: Text.ElideRight
                text: Strings.appTitle
                color: Theme.text
                font.pixelSize: Theme.headingSize
                font.weight: Font.DemiBold
            }
        }
        Item {
            objectName: "pageArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Until the page is built: its name and what the app is doing, never a blank area.
            Column {
                objectName: "pagePlaceholder"
                anchors.centerIn: parent
                width: Math.min(parent.width - 64, 520)
                spacing: 8
                Text {
                    objectName: "pagePlaceholderTitle"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: Strings.navHome
                    color: Theme.text
                    font.pixelSize: Theme.titleSize
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "pagePlaceholderDetail"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: Strings.localAiChecking
                    color: Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
            }
        }
    }
}
